# The headers programs include: every header of link/ and device/ but the private records of
# the link engine, of the link server's broker and of Link, which only the library's own
# sources (and its tests) include. Sets TESSARINE_PUBLIC_HEADERS_link and
# TESSARINE_PUBLIC_HEADERS_device (absolute paths).
set(TESSARINE_PRIVATE_HEADERS link/aLinkManagerInternal.h link/aServerBroker.h
    link/aServerActor.h device/LinkImpl.h device/LocklessQueue_SPSC.h)
foreach(layer link device)
  file(GLOB headers CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${layer}/*.h)
  foreach(private ${TESSARINE_PRIVATE_HEADERS})
    list(REMOVE_ITEM headers ${CMAKE_SOURCE_DIR}/${private})
  endforeach()
  set(TESSARINE_PUBLIC_HEADERS_${layer} ${headers})
endforeach()
