// The file names of messages and the settings path (see names.h).
#include "tarnvel/names.h"

#include "platform/platform.h"

const char *get_fname(const char *path) {
    static std::string name;
    plat_path_parts parts;
    plat_split_path(path, &parts);
    name.assign(path + parts.dir_end, parts.ext_start - parts.dir_end);
    return name.c_str();
}

// Only the file name's extension is replaced: a dot in a folder's name ("..\bin\fixer",
// "dir.v2/fixer") is no extension of the tool.
std::string settings_path(const char *tool_path) {
    plat_path_parts parts;
    plat_split_path(tool_path, &parts);
    return std::string(tool_path, parts.ext_start) + ".ltx";
}
