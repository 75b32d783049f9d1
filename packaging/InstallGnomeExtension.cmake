# Run by `cmake --install`: puts the GNOME Shell extension in
# <datadir>/gnome-shell/extensions/<uuid>/ with its allowed-callers file
# naming the installed program (the only caller the extension answers).
# Expects HUSHWALL_GNOME_EXTENSION_SOURCE, HUSHWALL_BINDIR and HUSHWALL_DATADIR.
set(program "${CMAKE_INSTALL_PREFIX}/${HUSHWALL_BINDIR}/HushwallPanel")
if(IS_ABSOLUTE "${HUSHWALL_BINDIR}")
  set(program "${HUSHWALL_BINDIR}/HushwallPanel")
endif()
get_filename_component(uuid "${HUSHWALL_GNOME_EXTENSION_SOURCE}" NAME)
set(dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${HUSHWALL_DATADIR}/gnome-shell/extensions/${uuid}")
if(IS_ABSOLUTE "${HUSHWALL_DATADIR}")
  set(dest "$ENV{DESTDIR}${HUSHWALL_DATADIR}/gnome-shell/extensions/${uuid}")
endif()
file(MAKE_DIRECTORY "${dest}")
foreach(name metadata.json extension.js)
  file(COPY_FILE "${HUSHWALL_GNOME_EXTENSION_SOURCE}/${name}" "${dest}/${name}")
endforeach()
file(WRITE "${dest}/allowed-callers" "${program}\n")
message(STATUS "Installing: ${dest}")
