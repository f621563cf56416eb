// The content categories of the rating library, by index. The plug-in and
// the stand-in rating library agree on these names and positions.
#pragma once

#include <array>
#include <string_view>

inline constexpr int GRADIX_CATEGORIES = 50;
// Index of the one category that has no library setting.
inline constexpr int GRADIX_FILTERS_INDEX = 33;

inline constexpr std::array<std::string_view, GRADIX_CATEGORIES> gradix_category_names = {
    "WebProxy", "Games", "Tabloids", "Hate", "Gambling", "Drugs", "Illegal", "OnlineShop", "OnlinePay",
    "Video", "SocialNetworks", "OnlineDating", "IM", "SearchEngines", "RegionalTLDS", "News",
    "Pornography", "MatureContent", "Blogs", "FileSharing", "Narcotics", "VideosOnline", "Religious",
    "Suicide", "Health", "ViolentCartoons", "Weapons", "Hacking", "Scams", "CasualGames", "OnlineGames",
    "ComputerGames", "PhotosOnline", "Filters", "Advice", "Banks", "Business", "ComputersAndSoftware",
    "Education", "Entertainment", "Government", "Hobbies", "Hosting", "JobSearch", "Portals",
    "RadioMusic", "Sports", "TimeWasters", "Travel", "WebMail"};

// The library setting that enables category `index` ("" for Filters).
inline constexpr std::string_view GRADIX_SETTING_PREFIX = "/http/filter/parentalbwlist/";
inline constexpr std::string_view GRADIX_SETTING_SUFFIX = "Enabled";

// Index of a category name, -1 when unknown.
constexpr int gradix_category_index(std::string_view name) {
    for (int i = 0; i < GRADIX_CATEGORIES; ++i)
        if (gradix_category_names[i] == name) return i;
    return -1;
}
