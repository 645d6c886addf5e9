// The YouTube link rules: which texts are YouTube links and which video id
// each names.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "url/youtube_link.hpp"

namespace vorn {
namespace {

constexpr const char* id = "aB3-_x9Zq0w";  // 11 characters of the id alphabet

struct LinkCase {
  std::string link;
  bool is_link;
  std::optional<std::string> video_id;
};

std::string with_id(std::string text) {
  for (std::size_t at; (at = text.find("ID")) != std::string::npos;) text.replace(at, 2, id);
  return text;
}

TEST(YoutubeLink, ClassifiesLinksAndFindsTheirVideoIds) {
  const std::optional<std::string> none;
  const std::vector<LinkCase> cases = {
      // The accepted forms, on each host, with http too.
      {"https://youtube.com/watch?v=ID", true, id},
      {"https://www.youtube.com/watch?v=ID", true, id},
      {"http://m.youtube.com/watch?v=ID", true, id},
      {"https://music.youtube.com/watch?v=ID&list=x", true, id},
      {"https://youtube.com/shorts/ID", true, id},
      {"https://www.youtube.com/embed/ID", true, id},
      {"https://m.youtube.com/live/ID?feature=share", true, id},
      {"https://youtu.be/ID", true, id},
      {"http://www.youtu.be/ID?t=42", true, id},
      // The URL reader trims surrounding spaces and controls.
      {"  https://youtu.be/ID\n", true, id},
      // No scheme: not an absolute URL.
      {"youtube.com/watch?v=ID", false, none},
      {"www.youtube.com/watch?v=ID", false, none},
      // Capitals in scheme and host are fine; in the path words they are not.
      {"HTTPS://WWW.YOUTUBE.COM/watch?v=ID", true, id},
      {"https://YouTu.Be/ID", true, id},
      {"https://youtube.com/Shorts/ID", true, none},
      {"https://youtube.com/EMBED/ID", true, none},
      // Other schemes on the right host.
      {"ftp://youtube.com/watch?v=ID", false, id},
      {"ws://youtube.com/watch?v=ID", false, id},
      {"youtube://youtube.com/watch?v=ID", false, id},
      // "www." once only for the link check; any number of "www." and "m." for the id.
      {"https://www.www.youtube.com/watch?v=ID", false, id},
      {"https://www.m.youtube.com/watch?v=ID", true, id},
      {"https://www.youtu.be/ID", true, id},
      {"https://m.m.youtu.be/ID", false, id},
      {"https://www.music.youtube.com/shorts/ID", true, id},
      // Port, user name and fragment change nothing.
      {"https://youtube.com:8443/watch?v=ID", true, id},
      {"https://user:pw@youtube.com/watch?v=ID", true, id},
      {"https://youtube.com/watch?v=ID#t=10", true, id},
      {"https://youtu.be:443/ID#x", true, id},
      // Other hosts.
      {"https://youtube.com./watch?v=ID", false, id},
      {"https://notyoutube.com/watch?v=ID", false, id},
      {"https://youtube.com.evil.example/watch?v=ID", false, id},
      {"https://gaming.youtube.com/watch?v=ID", false, id},
      {"https://example.com/?v=ID", false, id},
      // Query rules: the first "v" pair decides, later ones are not read.
      {"https://youtube.com/watch?feature=share&v=ID", true, id},
      {"https://youtube.com/watch?v=&v=ID", true, none},
      {"https://youtube.com/watch?v=bad&v=ID", true, none},
      {"https://youtube.com/watch?V=ID", true, none},
      {"https://youtube.com/watch?%76=ID", true, id},
      // Escapes decode in the query but stay as written in the path.
      {"https://youtube.com/watch?v=aB3%2D_x9Zq0w", true, id},
      {"https://youtube.com/shorts/aB3%2D_x9Zq0w", true, none},
      {"https://youtu.be/aB3%2D_x9Zq0w", true, none},
      {"https://youtube.com/watch?v=aB3+_x9Zq0w", true, none},
      // Empty segments are dropped; further segments are ignored.
      {"https://youtube.com//shorts//ID/", true, id},
      {"https://youtube.com/shorts/ID/extra", true, id},
      {"https://youtube.com/shorts/", true, none},
      {"https://youtube.com/watch/ID", true, none},
      {"https://youtube.com/", true, none},
      // On the short-link host the path decides and the query is not read.
      {"https://youtu.be/?v=ID", true, none},
      {"https://youtu.be", true, none},
      {"https://youtu.be/bad?v=ID", true, none},
      {"https://youtu.be//ID", true, id},
      // A "v" pair wins over the path.
      {"https://youtube.com/embed/aB3-_x9Zq0X?v=ID", true, id},
      {"https://youtube.com/embed/ID?v=bad", true, none},
      // Ids of the wrong length or alphabet.
      {"https://youtu.be/aB3-_x9Zq0", true, none},
      {"https://youtu.be/aB3-_x9Zq0wx", true, none},
      {"https://youtube.com/watch?v=aB3-_x9Zq0!", true, none},
      {"https://youtube.com/watch?v=aB3-_x9Zq0%C3%A9", true, none},
      // Not a URL at all.
      {"", false, none},
      {"not a link", false, none},
      {"https://", false, none},
  };
  for (const auto& c : cases) {
    const std::string link = with_id(c.link);
    SCOPED_TRACE(link);
    EXPECT_EQ(is_youtube_link(link), c.is_link);
    EXPECT_EQ(youtube_video_id(link), c.video_id);
  }
}

TEST(YoutubeLink, AcceptsOnlyElevenCharactersOfTheIdAlphabet) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"aB3-_x9Zq0w", true}, {"00000000000", true}, {"___________", true},   {"-----------", true},
      {"aB3-_x9Zq0", false}, {"aB3-_x9Zq0wx", false}, {"", false},           {"aB3-_x9Zq0 ", false},
      {"aB3-_x9Zq0=", false}, {"aB3-_x9Zq0.", false}, {"aB3-_x9Zq\xc3\xa9", false},
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(is_video_id(text), valid);
  }
}

}  // namespace
}  // namespace vorn
