# The tests through the tool find the module by TCP/IP discovery on the fixed discovery ports
# (inside their own network namespaces); they run one at a time all the same.
set(RESOURCE_LOCK_${area} discovery_ports)
