# Discovery tests use the fixed discovery ports (inside their own network namespaces); they
# run one at a time all the same.
set(RESOURCE_LOCK_${area} discovery_ports)
