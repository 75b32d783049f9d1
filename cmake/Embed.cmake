# Writes a C++ source that holds the bytes of IN as `extern const std::string_view hushwall_embedded_NAME`.
file(READ ${IN} hex HEX)
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE ${OUT} "#include <string_view>\nstatic const char data[] = {${body} 0};\nextern const std::string_view hushwall_embedded_${NAME};\nconst std::string_view hushwall_embedded_${NAME}(data, sizeof(data) - 1);\n")
