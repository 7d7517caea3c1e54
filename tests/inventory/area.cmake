# The inventory tests run the tool's discovery, which uses the fixed discovery ports (inside
# their own network namespaces); they share the discovery tests' lock.
set(RESOURCE_LOCK_${area} discovery_ports)
