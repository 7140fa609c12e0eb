# Rewrites generated protobuf/gRPC sources: the C++ namespace `daemon` becomes `daemon_pb`.
# Only namespace declarations and qualified names are touched; quoted wire names such as
# "/daemon.StartedService/SubscribeStatus" and "daemon.Status" stay unchanged.
foreach(_f IN LISTS FILES)
  file(READ ${_f} _text)
  string(REGEX REPLACE "namespace daemon([ \n{])" "namespace daemon_pb\\1" _text "${_text}")
  string(REGEX REPLACE "([^A-Za-z0-9_\"./])daemon::" "\\1daemon_pb::" _text "${_text}")
  file(WRITE ${_f} "${_text}")
endforeach()
