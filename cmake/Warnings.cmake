# Warnings that the developers' build (QUORVANE_WERROR) lets pass in single files, each named
# with the warning that still stands there, until the file is mended; nothing else is exempt.
# Included after every layer is declared.
if(QUORVANE_WERROR)
  # Message::Find(uint16_t type) takes a parameter of the same name as Message's member.
  set_source_files_properties(internal/wire/stunmsg/stunmsg.cpp DIRECTORY internal/wire/stunmsg
                              PROPERTIES COMPILE_OPTIONS -Wno-shadow)
  # An enumerator Read::Bytes beside the type Bytes of the same name.
  set_source_files_properties(internal/wire/stunmsg/stunmsg_test.cpp DIRECTORY internal/wire/stunmsg
                              PROPERTIES COMPILE_OPTIONS -Wno-shadow)
endif()
