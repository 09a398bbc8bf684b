# Install rules and package files. Included last by the top-level
# CMakeLists.txt, once every target exists.
include(CMakePackageConfigHelpers)

set(KVX_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/kvx_client_lib)

# ---- The runtime and crypto libraries
if(WIN32)
  # The DLLs go beside kvx_client_lib.dll. Their import libraries serve only
  # the build: nothing outside it links to them.
  install(TARGETS bek sealix
          RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
          ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT kvx_private EXCLUDE_FROM_ALL)
else()
  # libkvx_bek.so.1 and libkvx_sealix.so.1: versioned with the library,
  # without the unversioned name a linker would look for.
  set_target_properties(bek PROPERTIES OUTPUT_NAME kvx_bek)
  set_target_properties(sealix PROPERTIES OUTPUT_NAME kvx_sealix)
  set_target_properties(bek sealix PROPERTIES
    VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
  install(TARGETS bek sealix LIBRARY DESTINATION ${KVX_PRIVATE_LIBDIR} NAMELINK_SKIP)

  # Installed programs and the library find them through their RUNPATH,
  # relative to where they are installed.
  function(kvx_private_rpath target from_dir)
    foreach(d from_dir KVX_PRIVATE_LIBDIR)
      if(IS_ABSOLUTE "${${d}}")
        set(full_${d} "${${d}}")
      else()
        set(full_${d} "${CMAKE_INSTALL_PREFIX}/${${d}}")
      endif()
    endforeach()
    file(RELATIVE_PATH rel ${full_from_dir} ${full_KVX_PRIVATE_LIBDIR})
    set_property(TARGET ${target} APPEND PROPERTY INSTALL_RPATH "$ORIGIN/${rel}")
  endfunction()
  kvx_private_rpath(kvx_client_lib ${CMAKE_INSTALL_LIBDIR})
  # Every program of tools/ (and its subfolders), as they are installed to bin/.
  function(kvx_tools_private_rpath dir)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "EXECUTABLE")
        kvx_private_rpath(${t} ${CMAKE_INSTALL_BINDIR})
      endif()
    endforeach()
    get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    foreach(sub IN LISTS subdirs)
      kvx_tools_private_rpath(${sub})
    endforeach()
  endfunction()
  if(KVX_BUILD_TOOLS AND EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt)
    kvx_tools_private_rpath(${PROJECT_SOURCE_DIR}/tools)
  endif()
endif()

# ---- The library, its header and the CMake package (one target:
# kvx_client_lib::kvx_client_lib)
install(TARGETS kvx_client_lib EXPORT kvx_client_libTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES include/kvx_client_lib.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The licence, the documentation and the examples travel with the library,
# laid out as in the source tree, so the README's links hold; the examples
# build there against the installed package (examples/CMakeLists.txt).
set(KVX_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/kvx_client_lib)
install(FILES LICENSE README.md CHANGELOG.md DESTINATION ${KVX_DOC_DIR})
file(GLOB KVX_DOCS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${KVX_DOCS} DESTINATION ${KVX_DOC_DIR}/docs)
install(FILES examples/CMakeLists.txt examples/echo_talk.c examples/talk_raii.cpp
        DESTINATION ${KVX_DOC_DIR}/examples)
install(PROGRAMS examples/run_with_relay.sh DESTINATION ${KVX_DOC_DIR}/examples)
if(WIN32)
  # libgcrypt's DLLs (installed beside sealix.dll) keep their own licence,
  # the LGPL: its text and the two libraries' copyright notices go with
  # them. They come from the Debian packages of the mingw builds and from
  # base-files.
  set(KVX_GCRYPT_COPYRIGHT /usr/share/doc/libgcrypt-mingw-w64-dev/copyright
      CACHE FILEPATH "Copyright notices and licence terms of libgcrypt-20.dll")
  set(KVX_GPG_ERROR_COPYRIGHT /usr/share/doc/libgpg-error-mingw-w64-dev/copyright
      CACHE FILEPATH "Copyright notices and licence terms of libgpg-error-0.dll")
  set(KVX_LGPL_TEXT /usr/share/common-licenses/LGPL-2.1
      CACHE FILEPATH "The text of the GNU Lesser General Public License, version 2.1")
  foreach(f KVX_GCRYPT_COPYRIGHT KVX_GPG_ERROR_COPYRIGHT KVX_LGPL_TEXT)
    if(NOT EXISTS "${${f}}")
      message(FATAL_ERROR "${${f}} is missing (${f}): libgcrypt's DLLs are shipped with it")
    endif()
  endforeach()
  install(FILES ${KVX_GCRYPT_COPYRIGHT} DESTINATION ${KVX_DOC_DIR}/third_party/libgcrypt)
  install(FILES ${KVX_GPG_ERROR_COPYRIGHT} DESTINATION ${KVX_DOC_DIR}/third_party/libgpg-error)
  install(FILES ${KVX_LGPL_TEXT} DESTINATION ${KVX_DOC_DIR}/third_party)
  # For MSVC-style linkers, the short-import library, and the module
  # definition file both import libraries are made from.
  install(FILES ${KVX_MSVC_IMPLIB} src/api/kvx_client_lib.def DESTINATION ${CMAKE_INSTALL_LIBDIR})
endif()
install(EXPORT kvx_client_libTargets NAMESPACE kvx_client_lib:: DESTINATION ${KVX_CMAKE_DIR})
configure_package_config_file(cmake/kvx_client_libConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kvx_client_libConfig.cmake
  INSTALL_DESTINATION ${KVX_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kvx_client_libConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kvx_client_libConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/kvx_client_libConfigVersion.cmake
        DESTINATION ${KVX_CMAKE_DIR})

# ---- pkg-config: paths relative to the .pc file's own folder, so that the
# installed tree works wherever it is put (cmake --install --prefix, a
# package's staging folder, a copied tree). Only absolute install folders
# given at configure time are written as they are.
function(kvx_pc_path var dir)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}" PARENT_SCOPE)
  else()
    set(${var} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
set(KVX_PC_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KVX_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  # One step up per folder between the prefix and the .pc file.
  file(RELATIVE_PATH up /kvx_root/${KVX_PC_DIR} /kvx_root)
  string(REGEX REPLACE "/$" "" up "${up}")
  set(KVX_PC_PREFIX "\${pcfiledir}/${up}")
endif()
kvx_pc_path(KVX_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
kvx_pc_path(KVX_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(cmake/kvx_client_lib.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kvx_client_lib.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kvx_client_lib.pc DESTINATION ${KVX_PC_DIR})
