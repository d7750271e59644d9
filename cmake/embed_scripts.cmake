# Writes OUT, a C++ source that holds every DIR/*.js file as a std::string_view named after the
# file (read_page.js -> qv::browser::scripts::read_page). Run by the build, so the page scripts
# stay ordinary files that editors and linters understand.
file(GLOB scripts ${DIR}/*.js)
list(SORT scripts)
set(text "// Generated from ${DIR}; edit the .js files, not this.\n#include <string_view>\n\nnamespace qv::browser::scripts {\n")
foreach(script IN LISTS scripts)
    get_filename_component(name ${script} NAME_WE)
    file(READ ${script} content)
    string(FIND "${content}" ")qvjs\"" clash)
    if(NOT clash EQUAL -1)
        message(FATAL_ERROR "${script} contains the raw-string delimiter )qvjs\"")
    endif()
    string(APPEND text "extern const std::string_view ${name};\nconst std::string_view ${name} = R\"qvjs(${content})qvjs\";\n")
endforeach()
string(APPEND text "} // namespace qv::browser::scripts\n")
file(WRITE ${OUT}.tmp "${text}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
