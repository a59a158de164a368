// The page's site apart from any socket: which requests it answers, and which act.
#include <gtest/gtest.h>

#include "model_bus.h"
#include "raw/raw_socket.h"
#include "scpi/server.h"
#include "web/site.h"

namespace ondix::web {
namespace {

// The port the site is told it listens on; Host headers and Origins are checked against it, so
// ":8080" passes while ":8081" or ":9999" is refused in the tests below.
constexpr std::uint16_t Port = 8080;

struct SiteBench {
  // The site answers through Respond alone, with no socket in between; the bench has two
  // generators, so instrument indexes 0 and 1 exist and 2 does not.
  SiteBench()
      : server(Options(), bus.Add(Model100MHz, "SN-1").Add(Model80MHz)),
        sockets(server, {}),
        site(server, {"bench.lab"}) {
    // Set before any request, so that the Host and Origin checks already know which port counts as
    // the site's own.
    site.Listening(Port);
  }
  // Loopback with port 0, leaving the choice of port to the system.
  static scpi::ServerOptions Options() {
    scpi::ServerOptions o;
    o.listen = "127.0.0.1:0";
    return o;
  }
  // A GET whose only header is Host, from a fixed loopback peer; the default Host is the site's
  // own address and port, which must come back 200.
  Response Get(const std::string& path, const std::string& host = "127.0.0.1:8080") {
    return site.Respond({"GET", path, "", {{"host", host}}, "127.0.0.1:4711", "127.0.0.1"});
  }
  // The id and token of a page served.
  std::pair<std::string, std::string> Page(const std::string& path = "/inst0/") {
    const std::string html = Get(path).body;
    // Reads the value of a `name" content="` pair up to the next quote; 11 is the length of `"
    // content="` (quote, space, "content", equals sign, quote). For `name="page-id" content="p42"`
    // it gives "p42".
    const auto field = [&](const std::string& name) {
      const auto at = html.find(name + "\" content=\"") + name.size() + 11;
      return html.substr(at, html.find('"', at) - at);
    };
    return {field("page-id"), field("csrf-token")};
  }
  // By default there is no Origin header, the body is "*IDN?" and the path is "/api/scpi", which
  // acts on instrument 0; the Host is localhost:8080, a name the site accepts.
  Response Post(const std::string& id, const std::string& token, const std::string& origin = "",
                const std::string& body = "*IDN?", const std::string& path = "/api/scpi") {
    Request r{
        "POST",           path,       body, {{"host", "localhost:8080"}, {"x-page-id", id}, {"x-csrf-token", token}},
        "127.0.0.1:4711", "127.0.0.1"};
    // An empty origin leaves the header out entirely, and the site accepts a POST that has no
    // Origin.
    if (!origin.empty()) r.headers["origin"] = origin;
    return site.Respond(r);
  }

  // Declared before server because server's initializer adds the models to bus; fields are built
  // in this order, so swapping them would use bus before it exists.
  testing::ModelBus bus;
  scpi::Server server;
  raw::Server sockets;
  Site site;
};

// Only loopback addresses, localhost in any letter case, and the configured name are accepted,
// with no port or the listening port; an empty Host, a lookalike suffix, another port or a doubled
// port gets 421.
TEST(WebSite, AnswersOnlyItsOwnNames) {
  SiteBench b;
  const std::vector<std::pair<std::string, int>> cases = {
      {"127.0.0.1:8080", 200},
      {"127.0.0.1", 200},
      {"LocalHost:8080", 200},
      {"[::1]:8080", 200},
      {"bench.lab:8080", 200},
      {"evil.example", 421},
      {"evil.example:8080", 421},
      {"127.0.0.1:8081", 421},
      {"", 421},
      {"localhost.evil.example", 421},
      {"bench.lab:80:8080", 421},
  };
  for (const auto& [host, status] : cases) {
    const Response r = b.Get("/inst0/", host);
    EXPECT_EQ(r.status, status) << host;
    // A refused page must not carry a token either, or a page fetched under a foreign name could
    // still act.
    if (status == 421) {
      EXPECT_EQ(r.body.find("csrf-token"), std::string::npos) << "no token for " << host;
    }
  }
}

// A set `later` means the command was taken and will be answered asynchronously; a refusal returns
// its status at once.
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
  // A page acts on its own instrument only.
  const auto [idC, tokenC] = b.Page("/inst1/");
  EXPECT_TRUE(b.Post(idC, tokenC, "", "*IDN?", "/inst1/api/scpi").later);
  EXPECT_EQ(b.Post(idC, tokenC, "", "*IDN?", "/inst0/api/scpi").status, 403);
  EXPECT_EQ(b.Post(idA, tokenA, "", "*IDN?", "/inst1/api/scpi").status, 403);
  // However many pages are served after it, to anyone, a page's token stays good.
  for (int i = 0; i < 1000; ++i) b.Page();
  EXPECT_TRUE(b.Post(idA, tokenA).later);
  // A server started anew refuses the old ones.
  SiteBench again;
  EXPECT_EQ(again.Post(idA, tokenA).status, 403);
}

TEST(PageTokens, SipHashGivesThePapersVectorAndATokenIsBoundToItsPageAndInstrument) {
  std::array<std::uint8_t, 16> key;
  std::string message;
  for (int i = 0; i < 16; ++i) key[i] = static_cast<std::uint8_t>(i);
  for (int i = 0; i < 15; ++i) message += static_cast<char>(i);
  EXPECT_EQ(SipHash24(key, message), 0xa129ca6149be45e5ULL);
  std::array<std::uint8_t, 32> secret{};
  const PageTokens tokens(secret);
  const std::string token = tokens.For("p123", 0);
  EXPECT_EQ(token.size(), 32u);
  EXPECT_TRUE(tokens.Valid("p123", 0, token));
  // "p12" with instrument 30 would read "p1230", just like "p123" with 0, if id and number were
  // simply joined; the token must still fail for it.
  for (const auto& [id, instrument] :
       std::vector<std::pair<std::string, std::size_t>>{{"p124", 0}, {"p123", 1}, {"p12", 30}})
    EXPECT_FALSE(tokens.Valid(id, instrument, token)) << id << " " << instrument;
  // A token one character short, or an empty one, fails, so the whole token is compared and not
  // just a prefix.
  EXPECT_FALSE(tokens.Valid("p123", 0, token.substr(1)));
  EXPECT_FALSE(tokens.Valid("p123", 0, ""));
}

// The list page links each instrument and gives its TCPIP resource; a missing trailing slash gets
// a 301, and an unknown index gets a 404, including one too long for any integer.
TEST(WebSite, ListsEveryInstrumentAndServesEachPage) {
  SiteBench b;
  const Response list = b.Get("/");
  EXPECT_EQ(list.status, 200);
  for (const char* text : {"href=\"/inst0/\"", "href=\"/inst1/\"", "TCPIP::127.0.0.1::"})
    EXPECT_NE(list.body.find(text), std::string::npos) << text;
  EXPECT_EQ(list.body.find("csrf-token"), std::string::npos) << "the list acts on nothing";
  const std::vector<std::pair<std::string, int>> paths = {{"/inst1/", 200},
                                                          {"/inst1", 301},
                                                          {"/inst2/", 404},
                                                          {"/inst1x/", 404},
                                                          {"/inst99999999999999/", 404},
                                                          {"/inst0/api/state", 200},
                                                          {"/inst1/events", 200},
                                                          {"/events", 200},
                                                          {"/api/instruments", 200}};
  for (const auto& [path, status] : paths) EXPECT_EQ(b.Get(path).status, status) << path;
  // stream is the instrument's index for that instrument's events and -1 for the site-wide stream.
  EXPECT_EQ(b.Get("/inst1/events").stream, 1);
  EXPECT_EQ(b.Get("/events").stream, -1);
  const std::string json = b.site.ListJson();
  EXPECT_NE(json.find("\"name\":\"inst1\""), std::string::npos) << json;
}

TEST(WebSite, AnEmptyMessageIsAnsweredAtOnceNotLeftWaiting) {
  SiteBench b;
  const auto [id, token] = b.Page();
  const Response r = b.Post(id, token, "", "");
  ASSERT_TRUE(r.later);
  std::optional<Response> done;
  // done is checked straight after this call, so the answer must be delivered inside it.
  r.later([&](Response answer) { done = std::move(answer); });
  ASSERT_TRUE(done) << "a page waiting for an answer that never comes would hold its connection";
  EXPECT_EQ(done->status, 200);
  EXPECT_EQ(done->body, "");
}

TEST(WebSite, APageIsToldWhoHoldsTheLock) {
  SiteBench b;
  const auto [id, token] = b.Page();
  int holder = 0;
  scpi::Instrument& first = b.server.Instruments().front()->instrument();
  // The int's address is used only as the owner's identity; Release must be given the same
  // pointer. The text is what the page and StateJson report as the holder.
  ASSERT_TRUE(first.Lock().Take(&holder, "VXI-11 link 1 from 10.0.0.7:900"));
  const Response r = b.Post(id, token);
  EXPECT_EQ(r.status, 423);
  EXPECT_NE(r.body.find("10.0.0.7"), std::string::npos) << r.body;
  std::size_t from = 0;
  EXPECT_NE(b.site.StateJson(0, from).find("\"lock\":\"VXI-11 link 1 from 10.0.0.7:900\""), std::string::npos);
  const auto [other, otherToken] = b.Page("/inst1/");
  EXPECT_TRUE(b.Post(other, otherToken, "", "*IDN?", "/inst1/api/scpi").later) << "another instrument is not locked";
  first.Lock().Release(&holder);
  EXPECT_TRUE(b.Post(id, token).later);
}

}  // namespace
}  // namespace ondix::web
