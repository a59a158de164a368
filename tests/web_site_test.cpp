// The page's site apart from any socket: which requests it answers, and which act.
#include <gtest/gtest.h>

#include "model_bus.h"
#include "scpi/server.h"
#include "web/site.h"

namespace ondix::web {
namespace {

constexpr std::uint16_t Port = 8080;

struct SiteBench {
  SiteBench() : server(Options(), bus), site(server, {"bench.lab"}) { site.Listening(Port); }
  static scpi::ServerOptions Options() {
    scpi::ServerOptions o;
    o.listen = "127.0.0.1:0";
    return o;
  }
  Response Get(const std::string& path, const std::string& host = "127.0.0.1:8080") {
    return site.Respond({"GET", path, "", {{"host", host}}, "127.0.0.1:4711", "127.0.0.1"});
  }
  // The id and token of a page served.
  std::pair<std::string, std::string> Page() {
    const std::string html = Get("/").body;
    const auto field = [&](const std::string& name) {
      const auto at = html.find(name + "\" content=\"") + name.size() + 11;
      return html.substr(at, html.find('"', at) - at);
    };
    return {field("page-id"), field("csrf-token")};
  }
  Response Post(const std::string& id, const std::string& token, const std::string& origin = "",
                const std::string& body = "*IDN?") {
    Request r{"POST", "/api/scpi", body, {{"host", "localhost:8080"}, {"x-page-id", id}, {"x-csrf-token", token}},
              "127.0.0.1:4711", "127.0.0.1"};
    if (!origin.empty()) r.headers["origin"] = origin;
    return site.Respond(r);
  }

  testing::ModelBus bus;
  scpi::Server server;
  Site site;
};

TEST(WebSite, AnswersOnlyItsOwnNames) {
  SiteBench b;
  const std::vector<std::pair<std::string, int>> cases = {
      {"127.0.0.1:8080", 200}, {"127.0.0.1", 200},     {"LocalHost:8080", 200}, {"[::1]:8080", 200},
      {"bench.lab:8080", 200}, {"evil.example", 421},  {"evil.example:8080", 421},
      {"127.0.0.1:8081", 421}, {"", 421},              {"localhost.evil.example", 421},
      {"bench.lab:80:8080", 421},
  };
  for (const auto& [host, status] : cases) {
    const Response r = b.Get("/", host);
    EXPECT_EQ(r.status, status) << host;
    if (status == 421) {
      EXPECT_EQ(r.body.find("csrf-token"), std::string::npos) << "no token for " << host;
    }
  }
}

TEST(WebSite, ATokenActsOnlyForItsOwnPageFromItsOwnOrigin) {
  SiteBench b;
  const auto [idA, tokenA] = b.Page();
  const auto [idB, tokenB] = b.Page();
  EXPECT_NE(idA, idB);
  EXPECT_NE(tokenA, tokenB);
  EXPECT_EQ(b.Post(idA, tokenB).status, 403) << "another page's token";
  EXPECT_EQ(b.Post("p" + std::string(31, '0'), tokenA).status, 403) << "a page never served";
  EXPECT_EQ(b.Post(idA, tokenA, "http://evil.example").status, 403);
  EXPECT_EQ(b.Post(idA, tokenA, "http://localhost:9999").status, 403) << "another port is another origin";
  EXPECT_TRUE(b.Post(idA, tokenA, "http://localhost:8080").later) << "its own page acts";
  EXPECT_TRUE(b.Post(idB, tokenB).later);
}

TEST(WebSite, AnEmptyMessageIsAnsweredAtOnceNotLeftWaiting) {
  SiteBench b;
  const auto [id, token] = b.Page();
  const Response r = b.Post(id, token, "", "");
  ASSERT_TRUE(r.later);
  std::optional<Response> done;
  r.later([&](Response answer) { done = std::move(answer); });
  ASSERT_TRUE(done) << "a page waiting for an answer that never comes would hold its connection";
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(done->body, "");
}

TEST(WebSite, APageIsToldWhoHoldsTheLock) {
  SiteBench b;
  const auto [id, token] = b.Page();
  int holder = 0;
  ASSERT_TRUE(b.server.instrument().Lock().Take(&holder, "VXI-11 link 1 from 10.0.0.7:900"));
  const Response r = b.Post(id, token);
  EXPECT_EQ(r.status, 423);
  EXPECT_NE(r.body.find("10.0.0.7"), std::string::npos) << r.body;
  std::size_t from = 0;
  EXPECT_NE(b.site.StateJson(from).find("\"lock\":\"VXI-11 link 1 from 10.0.0.7:900\""), std::string::npos);
  b.server.instrument().Lock().Release(&holder);
  EXPECT_TRUE(b.Post(id, token).later);
}

}  // namespace
}  // namespace ondix::web
