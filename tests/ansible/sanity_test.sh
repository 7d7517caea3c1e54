#!/usr/bin/env bash
# sanity_test.sh SOURCE_DIR: the Ansible collection of dist/ansible installs with ansible-galaxy,
# ansible-doc shows both modules (their DOCUMENTATION, EXAMPLES and RETURN blocks parse), the
# sanity tests that need no package index pass, and the example playbook parses.
# Exit 77 (skipped) where ansible-core is missing.
set -euo pipefail
source_dir=$(cd "$1" && pwd)

for tool in ansible-galaxy ansible-doc ansible-test ansible-playbook; do
  if ! command -v "$tool" >/dev/null; then
    echo "SKIP: $tool is missing (scripts/setup.sh installs ansible-core)"
    exit 77
  fi
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tessarine-ansible-sanity-$$-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
export ANSIBLE_COLLECTIONS_PATH="$scratch/collections" ANSIBLE_HOME="$scratch/ansible-home"
export ANSIBLE_LOCAL_TEMP="$scratch/ansible-local" ANSIBLE_NOCOLOR=1

failed=0
fail() {
  echo "FAIL: $1"
  failed=1
}

ansible-galaxy collection install -p "$scratch/collections" "$source_dir/dist/ansible"
collection="$scratch/collections/ansible_collections/tessarine/updater"

# ansible-doc fails on a documentation block that does not parse; each module's page must
# show its options, examples and return values.
for module in firmware modules_info; do
  if ! page=$(ansible-doc "tessarine.updater.$module" 2>&1); then
    fail "ansible-doc tessarine.updater.$module: $page"
    continue
  fi
  for part in OPTIONS EXAMPLES "RETURN VALUES" updater transport; do
    grep -q -- "$part" <<<"$page" || fail "ansible-doc tessarine.updater.$module shows no $part"
  done
done

# The sanity tests that build no environment from the package index (which is not reachable
# here); ansible-test runs from inside the installed collection.
python=$(python3 -c 'import sys; print("%d.%d" % sys.version_info[:2])')
(cd "$collection" && ansible-test sanity --python "$python" --test compile --test shebang \
  --test line-endings) || fail "ansible-test sanity"

ansible-playbook --syntax-check -i localhost, "$collection/playbooks/rollout.yml" ||
  fail "the example playbook does not parse"

[ "$failed" = 0 ] && echo "PASS"
exit "$failed"
