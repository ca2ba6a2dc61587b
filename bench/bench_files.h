// Host files as the crash benches read them: a whole file, a mode, a folder's names and the
// files of a tree with their content.
#pragma once

#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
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

// The names in a host folder, without "." and "..".
inline std::vector<std::string> names_in(const std::string &folder)
{
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR *)> listing(opendir(folder.c_str()), closedir);
    while (listing) {
        const dirent *entry = readdir(listing.get());
        if (entry == nullptr) {
            break;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    return names;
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
