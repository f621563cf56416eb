// FTP directory listings: parsing the LIST output of Unix and DOS style
// servers into entries, filtering and sorting them, and the HTML listing
// page the gateway answers a directory with.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <list>
#include <string>
#include <string_view>

struct CONNECTION_T;

// One entry of a listing.
struct dir_t {
    int type = 0;         // 0 file, 1 directory
    bool link = false;    // a symbolic link: its listed size is the link's own
    mode_t perm = 0;
    std::string owner, group;
    uint64_t size = 0;
    struct tm tm {};      // broken down, UTC
    time_t time = 0;
    std::string name;     // directories end in '/'
};
using DirList = std::list<dir_t>;

// Sort fields and orders as the listing's links and the settings name them.
enum : int { DIR_SORT_NONE = 0, DIR_SORT_NAME = 1, DIR_SORT_SIZE = 2, DIR_SORT_DATE = 3 };
enum : int { DIR_ORDER_ASCENDING = 0, DIR_ORDER_DESCENDING = 1 };

// Entries of a LIST reply, in the server's order; lines that fit neither
// style are logged and skipped. A Unix date without a year is the latest
// such date not more than a day after `now`.
DirList dir_list_parse(std::string_view buffer, time_t now = time(nullptr));
void dir_list_add(DirList& list, dir_t entry);
// Keeps the entries whose names match the pattern (ignoring case); an
// invalid pattern keeps them all.
void dir_list_filter(DirList& list, std::string_view pattern);
// Stable: entries that compare equal keep their order.
void dir_list_sort(DirList& list, int order, int field);

// What the listing page shows besides the entries.
struct DirListPage {
    std::string host;
    int port = 21;
    // "ftp://[user:password@]host:port": the links are absolute, as the
    // page frame sets a base of its own
    std::string origin;
    std::string path;   // decoded, ends in '/'
    std::string token;  // the form token of the directory's actions
};
// The page's body rows: heading, sort links, one row per entry and the
// action form (POST). Every name is escaped for its place.
std::string dir_list_html(const DirListPage& page, const DirList& list);
// Builds the whole page around those rows and sends it (200).
void show_dirlist(CONNECTION_T* connection, const DirListPage& page, const DirList& list);
