# Writes a .gresource.xml listing every file under DIST, compressed, under /com/qelto-tools/app/ui.
file(GLOB_RECURSE files RELATIVE ${DIST} ${DIST}/*)
list(SORT files)
set(body "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n  <gresource prefix=\"/com/qelto-tools/app/ui\">\n")
foreach(f IN LISTS files)
  string(APPEND body "    <file compressed=\"true\">${f}</file>\n")
endforeach()
string(APPEND body "  </gresource>\n</gresources>\n")
file(WRITE ${XML} "${body}")
