#!/usr/bin/env python3
"""check_layers.py SOURCE_DIR [LAYER=ARCHIVE ...]: refuses a use that climbs the layers.

The layers and what each may use are in SOURCE_DIR/cmake/layers.txt. Every source and header
of a layer is read for its #include lines; an include that names a file of the tree in a
layer that its own may not use is refused, wherever it is in the file (a header-only climb
links fine, so only this finds it), and so is an include of a header internal to another
layer (named ...Internal.h or ..._internal.h), which only its own layer and the tests may
include. Each LAYER=ARCHIVE pair names the static library built
from a layer: a symbol that one archive needs and another defines is refused the same way,
which finds a call of code above that declares its own prototype instead of including one.
Tests and benchmarks, which may use every layer, are refused a prototype (or an extern
declaration) of their own for a function of the layers: they include its header, an
internal one for what a layer keeps to itself.

Prints one line per refused use and exits 1 when there is any, 0 otherwise; 2 on a table or
an argument it cannot read.
"""

import os
import re
import subprocess
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def fail(text):
    print(f"check_layers.py: {text}", file=sys.stderr)
    sys.exit(2)


def read_table(root):
    """The layers (name -> the set it may use, itself included) and the files named apart
    from their directory (stem relative to root -> layer)."""
    path = os.path.join(root, "cmake", "layers.txt")
    try:
        with open(path, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        fail(f"cannot read {path}: {e.strerror}")
    uses, files = {}, {}
    for number, line in enumerate(lines, 1):
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        head, sep, tail = line.partition(":")
        if not sep:
            fail(f"{path}:{number}: no colon")
        words = tail.split()
        if head.startswith("files "):
            for stem in words:
                files[stem] = head[len("files "):].strip()
        else:
            uses[head.strip()] = set(words) | {head.strip()}
    for layer, used in uses.items():
        for name in used:
            if name not in uses:
                fail(f"{path}: {layer} uses {name}, which is no layer")
    for stem, layer in files.items():
        if layer not in uses:
            fail(f"{path}: files of {layer}, which is no layer")
    return uses, files


def layer_of(relative, uses, files):
    """The layer a path of the tree (relative to its root) belongs to, or None."""
    stem = os.path.splitext(relative)[0]
    if stem in files:
        return files[stem]
    parts = relative.split("/")
    # The longest directory prefix that is a layer: peers/linkserver before peers.
    for n in range(len(parts) - 1, 0, -1):
        directory = "/".join(parts[:n])
        if directory in uses:
            return directory
    return None


def layer_files(root, uses):
    """Every source and header under the layers' directories, relative to root."""
    seen = set()
    for layer in uses:
        top = os.path.join(root, layer)
        for directory, _, names in os.walk(top):
            for name in names:
                if name.endswith(SOURCE_SUFFIXES):
                    seen.add(os.path.relpath(os.path.join(directory, name), root))
    return sorted(seen)


def resolve(root, including, quote, name):
    """The file of the tree an include names, relative to root, or None when it names none
    (a system or library header). Quotes look beside the including file first, as the
    compiler does; both forms then look from the root, the tree's include directory."""
    candidates = []
    if quote == '"':
        candidates.append(os.path.join(root, os.path.dirname(including), name))
    candidates.append(os.path.join(root, name))
    for candidate in candidates:
        if os.path.isfile(candidate):
            relative = os.path.relpath(os.path.realpath(candidate), os.path.realpath(root))
            if not relative.startswith(".."):
                return relative
    return None


def is_internal(relative):
    """A header that only its own layer and the tests include: its name ends in Internal.h
    or _internal.h (link/aLinkManagerInternal.h, updater/UpdaterInternal.h)."""
    return os.path.basename(relative).lower().endswith("internal.h")


def check_includes(root, uses, files):
    refused = []
    for relative in layer_files(root, uses):
        layer = layer_of(relative, uses, files)
        if layer is None:
            continue
        with open(os.path.join(root, relative), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                target = resolve(root, relative, match.group(1), match.group(2))
                if target is None:
                    continue
                target_layer = layer_of(target, uses, files)
                # A file of the tree outside every layer (tests/, bench/) is above them all.
                if target_layer is None or target_layer not in uses[layer]:
                    refused.append(
                        f"{relative}:{number}: {layer} includes {target} "
                        f"({target_layer or 'no layer'}); {layer} may use "
                        f"{', '.join(sorted(uses[layer] - {layer})) or 'nothing else'}")
                elif is_internal(target) and target_layer != layer:
                    refused.append(f"{relative}:{number}: {layer} includes {target}, internal "
                                   f"to {target_layer}")
    return refused


# A declaration at file scope: a type, a name, a parameter list and a semicolon; `extern`
# for a variable. Definitions of the tree's functions start in the first column.
DECLARATION = re.compile(r"^(?:extern\s+)?[A-Za-z_][\w:<>,\*&\s]*?[\s\*&](\w+)\s*\([^;{]*\)"
                         r"\s*(?:const\s*)?;")
EXTERN = re.compile(r"^extern\s+[^\"(;]*?[\s\*&](\w+)\s*(?:\[[^\]]*\])?\s*;")


def statements_at_file_scope(text):
    """The statements of a file that begin in its first column, with their line numbers,
    each joined up to its first semicolon or brace."""
    lines = text.split("\n")
    for i, line in enumerate(lines):
        if not line or not (line[0].isalpha() or line[0] == "_") or line.startswith(
                ("namespace", "using", "template", "class", "struct", "TEST", "INSTANTIATE")):
            continue
        statement = line
        j = i
        while not re.search(r"[;{]", statement) and j + 1 < len(lines) and j - i < 8:
            j += 1
            statement += " " + lines[j].strip()
        yield i + 1, statement


def check_test_prototypes(root, uses):
    """Tests and benchmarks that declare a function or variable of the layers themselves
    instead of including the header that declares it."""
    defined = {}
    for relative in layer_files(root, uses):
        if not relative.endswith((".c", ".cc", ".cpp")):
            continue
        with open(os.path.join(root, relative), encoding="utf-8", errors="replace") as f:
            for _, statement in statements_at_file_scope(f.read()):
                match = re.match(r"^[A-Za-z_][\w:<>,\*&\s]*?[\s\*&](\w+)\s*\(", statement)
                if match and "{" in statement and ";" not in statement.split("{")[0]:
                    defined.setdefault(match.group(1), relative)
    refused = []
    for top in ("tests", "bench"):
        for directory, _, names in os.walk(os.path.join(root, top)):
            for name in sorted(names):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(directory, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for number, statement in statements_at_file_scope(text):
                    match = DECLARATION.match(statement) or EXTERN.match(statement)
                    if match and match.group(1) in defined:
                        refused.append(
                            f"{os.path.relpath(path, root)}:{number}: declares "
                            f"{match.group(1)} of {defined[match.group(1)]} itself; include "
                            f"a header of its layer (an internal one for what the layer keeps "
                            f"to itself)")
    return refused


def symbols(archive):
    """The strong symbols an archive defines and the symbols it needs, by member."""
    try:
        out = subprocess.run(["nm", "-A", "-P", archive], check=True, capture_output=True,
                             text=True).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        fail(f"nm {archive}: {e}")
    defined, needed = set(), []
    for line in out.splitlines():
        # "archive[member.o]: name type value size"
        where, _, rest = line.partition(": ")
        fields = rest.split()
        if len(fields) < 2:
            continue
        name, kind = fields[0], fields[1]
        if kind == "U":
            member = where[where.find("[") + 1:-1] if "[" in where else where
            needed.append((member, name))
        elif kind in "TDBRGSC":
            defined.add(name)
    return defined, needed


def demangle(name):
    try:
        return subprocess.run(["c++filt", name], check=True, capture_output=True,
                              text=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return name


def check_symbols(pairs, uses):
    archives = {}
    for pair in pairs:
        layer, sep, archive = pair.partition("=")
        if not sep or layer not in uses:
            fail(f"{pair}: not LAYER=ARCHIVE with a layer of the table")
        archives[layer] = symbols(archive)
    refused = []
    for layer, (_, needed) in sorted(archives.items()):
        for member, name in needed:
            for other, (defined, _) in sorted(archives.items()):
                if other not in uses[layer] and name in defined:
                    refused.append(f"{layer} ({member}) calls {demangle(name)}, defined in "
                                   f"{other}; {layer} may use "
                                   f"{', '.join(sorted(uses[layer] - {layer}))}")
    return refused


def main(argv):
    if len(argv) < 2:
        fail("usage: check_layers.py SOURCE_DIR [LAYER=ARCHIVE ...]")
    root = argv[1]
    uses, files = read_table(root)
    refused = (check_includes(root, uses, files) + check_symbols(argv[2:], uses) +
               check_test_prototypes(root, uses))
    for line in refused:
        print(line)
    if refused:
        print(f"{len(refused)} use(s) break the layering of cmake/layers.txt", file=sys.stderr)
        return 1
    print(f"no use climbs the layers of cmake/layers.txt ({len(layer_files(root, uses))} files"
          f"{', ' + str(len(argv) - 2) + ' libraries' if len(argv) > 2 else ''})")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
