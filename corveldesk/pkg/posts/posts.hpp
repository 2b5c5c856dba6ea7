// The bot's way into the post store: one replaceable value per operation,
// each starting out as the operation itself. A test may swap one; the bot
// never does. Same arguments, results and failures as the store's.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "corveldesk/internal/posts/posts.hpp"

namespace corveldesk::pkg::posts {

using FrontMatter = ::corveldesk::posts::FrontMatter;
using Post = ::corveldesk::posts::Post;
using PostListItem = ::corveldesk::posts::PostListItem;
using PostPage = ::corveldesk::posts::PostPage;
using NewPost = ::corveldesk::posts::NewPost;
using SearchResult = ::corveldesk::posts::SearchResult;

inline std::function<PostPage(std::string_view, int, int, bool)> ListPosts = ::corveldesk::posts::ListPosts;
inline std::function<SearchResult(std::string_view, int, bool)> SearchPosts = ::corveldesk::posts::SearchPosts;
inline std::function<std::optional<Post>(std::string_view)> GetPost = ::corveldesk::posts::GetPost;
inline std::function<std::expected<std::string, std::string>(FrontMatter, std::string_view)> CreatePost =
    ::corveldesk::posts::CreatePost;
inline std::function<std::expected<Post, std::string>(std::string_view, const nlohmann::json&,
                                                      std::optional<std::string>)>
    UpdatePost = ::corveldesk::posts::UpdatePost;
inline std::function<std::expected<NewPost, std::string>(FrontMatter, std::string_view)> CreatePostUnique =
    ::corveldesk::posts::CreatePostUnique;
inline std::function<int()> GetPostCount = ::corveldesk::posts::GetPostCount;

}  // namespace corveldesk::pkg::posts
