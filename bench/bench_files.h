// Host files as the crash benches read them: a whole file, a mode and the files of a tree with
// their content (a folder's names: names_in of the test support).
#pragma once

#include "testsupport.h"

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

// The file's content ("" when it cannot be read).
inline std::string read_file(const std::string &path)
{
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The permission bits of a path (its own, never a link's target); 0 when it is missing.
inline mode_t mode_of(const std::string &path)
{
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// What an installer cut short may leave on a board (board paths), wherever the board's installers
// write: the image manager's private copies "/tmp/imgmgr.XXXXXX", the root file system installer's
// mount folders "/tmp/rootfs.XXXXXX" and its marker's temporary name, every temporary name
// ".<name>.XXXXXX" beside a program or a kept program ("/tmp/.Kestrin.new.XXXXXX",
// "/opt/vrd/.corvatel.XXXXXX", "/opt/vrd/.Velloscreen.new.XXXXXX", "/mnt/data/.Kestrin.next.XXXXXX"),
// the self-update's copy "/opt/vrd/Kestrin.new" and the USB road's received archive. None may be
// there once the program has started.
inline std::vector<std::string> installer_leftovers(const std::string &board_folder)
{
    auto temporary = [](const std::string &name, const std::string &prefix) {
        return name.size() == prefix.size() + 6 && name.compare(0, prefix.size(), prefix) == 0;
    };
    // ".<name>." and six characters, as mkstemp and mkdtemp make them.
    auto beside = [](const std::string &name) {
        const size_t dot = name.rfind('.');
        return name.size() > 8 && name[0] == '.' && dot != 0 && dot == name.size() - 7;
    };
    std::vector<std::string> found;
    for (const std::string &name : names_in(board_folder + "/tmp")) {
        if (temporary(name, "imgmgr.") || temporary(name, "rootfs.") || name == "rootfs_pending.tmp" ||
            (beside(name) && name.compare(0, 13, ".Kestrin.new.") == 0)) {
            found.push_back("/tmp/" + name);
        }
    }
    for (const char *folder : {"/opt/vrd", "/mnt/data"}) {
        for (const std::string &name : names_in(board_folder + folder)) {
            if (beside(name) || (std::string(folder) == "/opt/vrd" && name == "Kestrin.new")) {
                found.push_back(std::string(folder) + "/" + name);
            }
        }
    }
    struct stat info {};
    if (lstat((board_folder + "/mnt/media/.update_archive.temp").c_str(), &info) == 0) {
        found.push_back("/mnt/media/.update_archive.temp");
    }
    return found;
}

// The files under a host folder (relative to root), with their content; links are not followed.
inline void list_tree(const std::string &root, const std::string &relative, std::map<std::string, std::string> *files)
{
    for (const std::string &name : names_in(root + (relative.empty() ? "" : "/" + relative))) {
        const std::string path = relative.empty() ? name : relative + "/" + name;
        struct stat info {};
        if (lstat((root + "/" + path).c_str(), &info) != 0) {
            continue;
        }
        if (S_ISDIR(info.st_mode)) {
            list_tree(root, path, files);
        } else {
            (*files)[path] = read_file(root + "/" + path);
        }
    }
}
