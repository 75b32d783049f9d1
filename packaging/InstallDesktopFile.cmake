# Run by `cmake --install`: writes the desktop file with the installed
# program's path (the effective prefix, so --prefix is honoured), quoted by
# the Desktop Entry rules when it holds a reserved character.
# Expects HUSHWALL_DESKTOP_IN and HUSHWALL_BINDIR (relative to the prefix).
set(program "${CMAKE_INSTALL_PREFIX}/${HUSHWALL_BINDIR}/HushwallPanel")
if(IS_ABSOLUTE "${HUSHWALL_BINDIR}")
  set(program "${HUSHWALL_BINDIR}/HushwallPanel")
endif()
set(exec "${program}")
if(program MATCHES "[] \t\n\"'\\\\><~|&;$*?#()`[]")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  set(exec "\"${exec}\"")
  string(REPLACE "\\" "\\\\" exec "${exec}")
endif()
string(REPLACE "%" "%%" exec "${exec}")
file(READ "${HUSHWALL_DESKTOP_IN}" text)
string(REPLACE "@HUSHWALL_DESKTOP_EXEC@" "${exec}" text "${text}")
set(dest "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${HUSHWALL_DATADIR}/applications")
file(MAKE_DIRECTORY "${dest}")
file(WRITE "${dest}/org.hushwall.HushwallPanel.desktop" "${text}")
message(STATUS "Installing: ${dest}/org.hushwall.HushwallPanel.desktop")
