# Installed layout: every program, the shared libraries and the data files
# that lie beside them go into one folder, <prefix>/lib/korvo-mailer, where a
# program finds its companions relative to its own executable. Beside that:
# <prefix>/bin/<program> (a link) and a .desktop entry for every program the
# user starts, and the shared-mime-info type of ".kvq" files under
# <prefix>/share.
#   cmake --install build --prefix DIR
set(KV_INSTALL_DIR lib/korvo-mailer)

# Programs and libraries that exist in this build (a program added later is
# listed here once).
foreach(target KvMailer RelaySrv RelayCfg KvqSched ravelin kvplatform kvengine kvedit)
  if(TARGET ${target})
    install(TARGETS ${target}
      RUNTIME DESTINATION ${KV_INSTALL_DIR}
      LIBRARY DESTINATION ${KV_INSTALL_DIR})
  endif()
endforeach()

# The engine's data files (project template, schema, upgrade stylesheet).
file(GLOB KV_INSTALL_ENGINE_DATA CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/engine/data/*)
install(FILES ${KV_INSTALL_ENGINE_DATA} DESTINATION ${KV_INSTALL_DIR})

# Every program the user starts gets a link in <prefix>/bin and a desktop
# entry. An entry names the installed program by its full path, known only
# when installing (--prefix), so it is written then from its template
# (@KV_EXEC@ stands for the program).
set(KV_INSTALL_LAUNCHERS
  "KvMailer|mailer/data/korvo-mailer.desktop.in|korvo-mailer.desktop"
  "RelayCfg|relay/config/data/korvo-relaycfg.desktop.in|korvo-relaycfg.desktop"
  "KvqSched|scheduler/data/korvo-kvqsched.desktop.in|korvo-kvqsched.desktop"
  "ravelin|checker/data/korvo-ravelin.desktop.in|korvo-ravelin.desktop")
foreach(launcher ${KV_INSTALL_LAUNCHERS})
  string(REPLACE "|" ";" parts "${launcher}")
  list(GET parts 0 program)
  list(GET parts 1 template)
  list(GET parts 2 entryName)
  if(NOT TARGET ${program})
    continue()
  endif()
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    if(NOT IS_ABSOLUTE \"\${prefix}\")
      get_filename_component(prefix \"\${prefix}\" ABSOLUTE BASE_DIR \"\${CMAKE_CURRENT_BINARY_DIR}\")
    endif()
    file(READ \"${PROJECT_SOURCE_DIR}/${template}\" entry)
    string(REPLACE \"@KV_EXEC@\" \"\${prefix}/${KV_INSTALL_DIR}/${program}\" entry \"\${entry}\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${prefix}/share/applications\")
    file(WRITE \"\$ENV{DESTDIR}\${prefix}/share/applications/${entryName}\" \"\${entry}\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${prefix}/share/applications/${entryName}\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${prefix}/bin\")
    file(CREATE_LINK ../${KV_INSTALL_DIR}/${program} \"\$ENV{DESTDIR}\${prefix}/bin/${program}\" SYMBOLIC)
    message(STATUS \"Installing: \$ENV{DESTDIR}\${prefix}/bin/${program}\")
  ")
endforeach()

if(TARGET KvMailer)
  install(FILES ${PROJECT_SOURCE_DIR}/mailer/data/korvo-mailer.xml DESTINATION share/mime/packages)
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    if(NOT IS_ABSOLUTE \"\${prefix}\")
      get_filename_component(prefix \"\${prefix}\" ABSOLUTE BASE_DIR \"\${CMAKE_CURRENT_BINARY_DIR}\")
    endif()
    # Compile the type database of the prefix when the tool is there (a
    # packaging DESTDIR leaves that to the package's own trigger).
    find_program(KV_UPDATE_MIME update-mime-database)
    if(KV_UPDATE_MIME AND \"\$ENV{DESTDIR}\" STREQUAL \"\")
      execute_process(COMMAND \${KV_UPDATE_MIME} \"\${prefix}/share/mime\" RESULT_VARIABLE rc)
    endif()
  ")
endif()
