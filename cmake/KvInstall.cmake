# Installed layout: every program, the shared libraries and the data files
# that lie beside them go into one folder, <prefix>/lib/korvo-mailer, where a
# program finds its companions relative to its own executable. Beside that:
# <prefix>/bin/KvMailer (a link to the program), the .desktop entry and the
# shared-mime-info type of ".kvq" files under <prefix>/share.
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

if(TARGET KvMailer)
  install(FILES ${PROJECT_SOURCE_DIR}/mailer/data/korvo-mailer.xml DESTINATION share/mime/packages)
  # The entry names the installed program by its full path, known only when
  # installing (--prefix), so it is written then.
  install(CODE "
    set(prefix \"\${CMAKE_INSTALL_PREFIX}\")
    if(NOT IS_ABSOLUTE \"\${prefix}\")
      get_filename_component(prefix \"\${prefix}\" ABSOLUTE BASE_DIR \"\${CMAKE_CURRENT_BINARY_DIR}\")
    endif()
    file(READ \"${PROJECT_SOURCE_DIR}/mailer/data/korvo-mailer.desktop.in\" entry)
    string(REPLACE \"@KV_MAILER_EXEC@\" \"\${prefix}/${KV_INSTALL_DIR}/KvMailer\" entry \"\${entry}\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${prefix}/share/applications\")
    file(WRITE \"\$ENV{DESTDIR}\${prefix}/share/applications/korvo-mailer.desktop\" \"\${entry}\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${prefix}/share/applications/korvo-mailer.desktop\")
    file(MAKE_DIRECTORY \"\$ENV{DESTDIR}\${prefix}/bin\")
    file(CREATE_LINK ../${KV_INSTALL_DIR}/KvMailer \"\$ENV{DESTDIR}\${prefix}/bin/KvMailer\" SYMBOLIC)
    # Compile the type database of the prefix when the tool is there (a
    # packaging DESTDIR leaves that to the package's own trigger).
    find_program(KV_UPDATE_MIME update-mime-database)
    if(KV_UPDATE_MIME AND \"\$ENV{DESTDIR}\" STREQUAL \"\")
      execute_process(COMMAND \${KV_UPDATE_MIME} \"\${prefix}/share/mime\" RESULT_VARIABLE rc)
    endif()
  ")
endif()
