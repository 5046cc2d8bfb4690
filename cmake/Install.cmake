# Install rules and the two Debian packages. The three programs live side by side in
# <prefix>/lib/tarnovelle, as in a build tree, so that each finds the others beside itself; the
# ones a user types are linked from <prefix>/bin.
#
#   quenlarbix  the shaping service, its systemd unit and tarnovelle-ctl (no Qt)
#   tarnovelle  the desktop controller, its desktop entry and icons; depends on quenlarbix
set(TARNOVELLE_PROGRAM_DIR lib/tarnovelle)
set(TARNOVELLE_PACKAGING_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(TARNOVELLE_PACKAGING_BUILD_DIR ${CMAKE_BINARY_DIR}/packaging)
set(TARNOVELLE_ICON_SIZES 16 32 48 64 128 256)

find_program(TARNOVELLE_GZIP gzip REQUIRED)

# Debian wants man pages and changelogs compressed at the highest level and without a time stamp.
function(tarnovelle_gzip_file source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${TARNOVELLE_GZIP} -9nc ${source} > ${output}
    DEPENDS ${source} VERBATIM)
endfunction()

# A relative symbolic link made in the build tree and installed as a link.
function(tarnovelle_program_link name component)
  set(link ${TARNOVELLE_PACKAGING_BUILD_DIR}/bin/${name})
  file(MAKE_DIRECTORY ${TARNOVELLE_PACKAGING_BUILD_DIR}/bin)
  file(CREATE_LINK ../${TARNOVELLE_PROGRAM_DIR}/${name} ${link} SYMBOLIC)
  install(FILES ${link} DESTINATION bin COMPONENT ${component})
endfunction()

set(packaged_files "")
foreach(page man/quenlarbix.8 man/quenlarbix.conf.5 man/tarnovelle.1 changelog)
  get_filename_component(page_name ${page} NAME)
  tarnovelle_gzip_file(${TARNOVELLE_PACKAGING_DIR}/${page}
                       ${TARNOVELLE_PACKAGING_BUILD_DIR}/${page_name}.gz)
  list(APPEND packaged_files ${TARNOVELLE_PACKAGING_BUILD_DIR}/${page_name}.gz)
endforeach()
if(EXISTS ${CMAKE_SOURCE_DIR}/docs/tarnovelle-ctl.1)
  tarnovelle_gzip_file(${CMAKE_SOURCE_DIR}/docs/tarnovelle-ctl.1
                       ${TARNOVELLE_PACKAGING_BUILD_DIR}/tarnovelle-ctl.1.gz)
  list(APPEND packaged_files ${TARNOVELLE_PACKAGING_BUILD_DIR}/tarnovelle-ctl.1.gz)
endif()
add_custom_target(tarnovelle_packaged_files ALL DEPENDS ${packaged_files})

# Both packages carry the same copyright and changelog, as Debian asks of every package.
function(tarnovelle_package_docs component)
  install(FILES ${TARNOVELLE_PACKAGING_DIR}/copyright ${TARNOVELLE_PACKAGING_BUILD_DIR}/changelog.gz
          DESTINATION share/doc/${component} COMPONENT ${component})
endfunction()

# --- quenlarbix -----------------------------------------------------------------------------------
if(TARGET quenlarbix)
  install(TARGETS quenlarbix RUNTIME DESTINATION ${TARNOVELLE_PROGRAM_DIR} COMPONENT quenlarbix)
  install(FILES ${TARNOVELLE_PACKAGING_BUILD_DIR}/quenlarbix.8.gz
          DESTINATION share/man/man8 COMPONENT quenlarbix)
  install(FILES ${TARNOVELLE_PACKAGING_BUILD_DIR}/quenlarbix.conf.5.gz
          DESTINATION share/man/man5 COMPONENT quenlarbix)
  # The administrator's settings, every key commented out at its default; a conffile, so that an
  # edited one survives every upgrade and reinstall.
  install(FILES ${TARNOVELLE_PACKAGING_DIR}/quenlarbix.conf DESTINATION /etc/tarnovelle
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT quenlarbix)
  # The unit names the program by its installed path, which follows the prefix.
  install(CODE "
    file(READ \"${TARNOVELLE_PACKAGING_DIR}/quenlarbix.service\" unit)
    string(REPLACE \"/usr/lib/tarnovelle/\" \"\${CMAKE_INSTALL_PREFIX}/${TARNOVELLE_PROGRAM_DIR}/\" unit \"\${unit}\")
    file(WRITE \"${TARNOVELLE_PACKAGING_BUILD_DIR}/unit/quenlarbix.service\" \"\${unit}\")
    file(INSTALL \"${TARNOVELLE_PACKAGING_BUILD_DIR}/unit/quenlarbix.service\"
         DESTINATION \"\${CMAKE_INSTALL_PREFIX}/lib/systemd/system\"
         FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
    " COMPONENT quenlarbix)
  tarnovelle_package_docs(quenlarbix)
  # The Grafana dashboard over the admin listener's metrics, to import as it is.
  install(FILES ${TARNOVELLE_PACKAGING_DIR}/grafana-quenlarbix.json
          DESTINATION share/doc/quenlarbix/examples
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT quenlarbix)
endif()
if(TARGET tarnovelle-ctl)
  install(TARGETS tarnovelle-ctl RUNTIME DESTINATION ${TARNOVELLE_PROGRAM_DIR} COMPONENT quenlarbix)
  tarnovelle_program_link(tarnovelle-ctl quenlarbix)
  if(EXISTS ${CMAKE_SOURCE_DIR}/docs/tarnovelle-ctl.1)
    install(FILES ${TARNOVELLE_PACKAGING_BUILD_DIR}/tarnovelle-ctl.1.gz
            DESTINATION share/man/man1 COMPONENT quenlarbix)
  endif()
endif()

# --- tarnovelle -----------------------------------------------------------------------------------
if(TARGET tarnovelle)
  install(TARGETS tarnovelle RUNTIME DESTINATION ${TARNOVELLE_PROGRAM_DIR} COMPONENT tarnovelle)
  tarnovelle_program_link(tarnovelle tarnovelle)
  install(FILES ${TARNOVELLE_PACKAGING_BUILD_DIR}/tarnovelle.1.gz
          DESTINATION share/man/man1 COMPONENT tarnovelle)
  install(FILES ${TARNOVELLE_PACKAGING_DIR}/tarnovelle.desktop
          DESTINATION share/applications COMPONENT tarnovelle)
  tarnovelle_package_docs(tarnovelle)

  # The icon is the one the controller paints for itself, rendered once per size at build time.
  find_package(Qt6 REQUIRED COMPONENTS Gui)
  add_executable(tarnovelle_render_icons ${TARNOVELLE_PACKAGING_DIR}/render_icons.cpp
                                         ${CMAKE_SOURCE_DIR}/src/shell/program_icon.cpp)
  target_include_directories(tarnovelle_render_icons PRIVATE ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(tarnovelle_render_icons PRIVATE Qt6::Gui)
  set_target_properties(tarnovelle_render_icons PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${TARNOVELLE_PACKAGING_BUILD_DIR})
  set(icons "")
  foreach(size IN LISTS TARNOVELLE_ICON_SIZES)
    list(APPEND icons ${TARNOVELLE_PACKAGING_BUILD_DIR}/icons/${size}x${size}/apps/tarnovelle.png)
  endforeach()
  add_custom_command(OUTPUT ${icons}
    # A sanitizer build's renderer must not fail the build over Qt's allocations left at exit.
    COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=0
            $<TARGET_FILE:tarnovelle_render_icons> ${TARNOVELLE_PACKAGING_BUILD_DIR}/icons
            ${TARNOVELLE_ICON_SIZES}
    DEPENDS tarnovelle_render_icons VERBATIM)
  add_custom_target(tarnovelle_icons ALL DEPENDS ${icons})
  install(DIRECTORY ${TARNOVELLE_PACKAGING_BUILD_DIR}/icons/
          DESTINATION share/icons/hicolor COMPONENT tarnovelle)
endif()

# --- packages -------------------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tarnovelle)
set(CPACK_PACKAGE_VENDOR "Tarnovelle")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Tarnovelle developers <developers@tarnovelle.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL quenlarbix)
if(TARGET tarnovelle)
  list(APPEND CPACK_COMPONENTS_ALL tarnovelle)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_QUENLARBIX_PACKAGE_NAME quenlarbix)
set(CPACK_DEBIAN_QUENLARBIX_PACKAGE_SECTION net)
set(CPACK_DEBIAN_QUENLARBIX_PACKAGE_CONTROL_EXTRA
    ${TARNOVELLE_PACKAGING_DIR}/debian/quenlarbix/postinst
    ${TARNOVELLE_PACKAGING_DIR}/debian/quenlarbix/prerm
    ${TARNOVELLE_PACKAGING_DIR}/debian/quenlarbix/postrm
    ${TARNOVELLE_PACKAGING_DIR}/debian/quenlarbix/conffiles)
set(CPACK_COMPONENT_QUENLARBIX_DESCRIPTION
"bandwidth-shaping service for Web servers, with its headless controller
quenlarbix shapes and counts the outgoing HTTP traffic of a Web server on the
same machine: a reverse proxy that holds every response to the limits set per
site, per content type, for large files and per visiting address.
.
tarnovelle-ctl reads and writes the rule and option files, loads the service
through systemd and reads its live statistics, for servers without a desktop.
The systemd unit quenlarbix.service is installed but not enabled: the first
start of a controller enables it.")

set(CPACK_DEBIAN_TARNOVELLE_PACKAGE_NAME tarnovelle)
set(CPACK_DEBIAN_TARNOVELLE_PACKAGE_SECTION net)
set(CPACK_DEBIAN_TARNOVELLE_PACKAGE_DEPENDS "quenlarbix (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TARNOVELLE_PACKAGE_RECOMMENDS "fonts-noto-cjk")
set(CPACK_COMPONENT_TARNOVELLE_DESCRIPTION
"bandwidth-shaping controller for Web servers (desktop)
Tarnovelle groups host names into sites and sets outgoing limits in KB/s per
site, per response content type, for large files, per visiting IP address and
for hosts in no site, with an optional dynamic trigger. It shows the total and
per-site rates once a second in a list and two graphs, and lives in the
notification area.")

include(CPack)

if(TARNOVELLE_BUILD_TESTS AND EXISTS ${CMAKE_SOURCE_DIR}/tests/integration/packaging_test.cmake)
  include(${CMAKE_SOURCE_DIR}/tests/integration/packaging_test.cmake)
endif()
