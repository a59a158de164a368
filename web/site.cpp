#include "web/site.h"

#include <algorithm>
#include <asio/ip/host_name.hpp>
#include <charconv>
#include <nlohmann/json.hpp>
#include <random>

#include "domain/calibration.h"
#include "domain/frequency.h"
#include "domain/frequency_list.h"
#include "domain/limits.h"
#include "domain/typed_units.h"
#include "net/limits.h"
#include "net/log.h"
#include "protocol/exact_frequency.h"
#include "scpi/network_interface.h"
#include "web/page_assets.h"

namespace ondix::web {

using nlohmann::json;

namespace {

constexpr std::size_t MaxPlotPoints = 2000;  // per event: the rest of a fast sweep waits for the next

using SteadyClock = std::chrono::steady_clock;

// Nothing the page shows comes from anywhere but here, and nothing it runs is inline.
constexpr const char* Policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; img-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

Response Text(int status, std::string body) {
  return {status, "text/plain; charset=utf-8", std::move(body) + "\n", {}, false, -1, {}};
}

// A client's bytes come back in error messages: what is no UTF-8 is shown as U+FFFD.
std::string Dumped(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

Response Json(int status, const json& body) {
  return {status, "application/json", Dumped(body) + "\n", {}, false, -1, {}};
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string Query(const std::string& target, const std::string& name) {
  const auto question = target.find('?');
  if (question == std::string::npos) return {};
  std::string query = target.substr(question + 1);
  for (std::size_t at = 0; at <= query.size();) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    const auto equals = pair.find('=');
    if (pair.substr(0, equals) == name) {
      // %XX and + as a form sends them.
      std::string value, raw = equals == std::string::npos ? "" : pair.substr(equals + 1);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '+')
          value += ' ';
        else if (raw[i] == '%' && i + 2 < raw.size() && Hex(raw[i + 1]) >= 0 && Hex(raw[i + 2]) >= 0) {
          value += static_cast<char>(Hex(raw[i + 1]) * 16 + Hex(raw[i + 2]));
          i += 2;
        } else {
          value += raw[i];
        }
      }
      return value;
    }
    at = end + 1;
  }
  return {};
}

std::string Path(const std::string& target) { return target.substr(0, target.find('?')); }

std::string Header(const Request& r, const std::string& name) {
  const auto found = r.headers.find(name);
  return found == r.headers.end() ? std::string() : found->second;
}

std::string RandomHex(std::size_t digits) {
  std::random_device random;
  std::string text;
  const char* hex = "0123456789abcdef";
  for (std::size_t i = 0; i < digits; ++i) text += hex[random() % 16];
  return text;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// An address as a Host names it: an IPv6 one in brackets.
std::string HostForm(const std::string& address) {
  return address.find(':') != std::string::npos && !address.starts_with('[') ? "[" + address + "]" : address;
}

}  // namespace

std::string Escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

struct Site::PageSession {
  std::unique_ptr<scpi::Session> session;
  std::string answers;
  SteadyClock::time_point used = SteadyClock::now();
};

Site::Site(scpi::Server& server, std::vector<std::string> hosts) : server_(server) {
  hosts_ = {"localhost", "127.0.0.1", "[::1]", Lower(asio::ip::host_name()), HostForm(server.Address().to_string())};
  for (const std::string& host : hosts) hosts_.push_back(Lower(HostForm(host)));
}

bool Site::KnownHost(const std::string& header, const std::string& local) const {
  std::string host = Lower(header);
  // The port, when given, must be the page's.
  const auto colon = host.rfind(':');
  if (colon != std::string::npos && host.find(']', colon) == std::string::npos) {
    if (host.substr(colon + 1) != std::to_string(port_)) return false;
    host.erase(colon);
  }
  if (host.empty()) return false;
  if (host == HostForm(Lower(local))) return true;
  return std::find(hosts_.begin(), hosts_.end(), host) != hosts_.end();
}

Site::~Site() = default;

Response Site::Respond(const Request& request) {
  // No page, no token and no action for a name that is not this server's.
  if (!KnownHost(Header(request, "host"), request.local))
    return Text(421, "this server does not answer to that name (ondix1ctl serve --web-host adds one)");
  const std::string path = Path(request.target);
  // /instN/...: instrument N's page and API.
  if (path.starts_with("/inst") && path.size() > 5 && std::isdigit(static_cast<unsigned char>(path[5]))) {
    std::size_t end = 5, number = 0;
    while (end < path.size() && std::isdigit(static_cast<unsigned char>(path[end])) && end < 12)
      number = number * 10 + static_cast<std::size_t>(path[end++] - '0');
    const auto& all = server_.Instruments();
    if (number >= all.size() || (end < path.size() && path[end] != '/')) return Text(404, "no such instrument");
    if (end == path.size()) return {301, "text/plain; charset=utf-8", "", {{"Location", path + "/"}}, false, -1, {}};
    return Instrument(request, *all[number], path.substr(end));
  }
  // The first instrument's API at the top, as a single generator's server had it.
  if (path.starts_with("/api/") && path != "/api/instruments")
    return Instrument(request, *server_.Instruments().front(), path);
  const bool get = request.method == "GET" || request.method == "HEAD";
  if (!get) return Text(405, "only GET here");
  if (path == "/" || path == "/index.html")
    return {200, "text/html; charset=utf-8", ListHtml(request), {{"Content-Security-Policy", Policy}}, false, -1, {}};
  if (path == "/app.js") return {200, "text/javascript; charset=utf-8", AppScript, {}, false, -1, {}};
  if (path == "/list.js") return {200, "text/javascript; charset=utf-8", ListScript, {}, false, -1, {}};
  if (path == "/app.css") return {200, "text/css; charset=utf-8", AppStyle, {}, false, -1, {}};
  if (path == "/favicon.ico") return {204, "image/x-icon", {}, {}, false, -1, {}};
  if (path == "/lxi/identification") return Identification(request);
  if (path == "/api/instruments") return {200, "application/json", ListJson() + "\n", {}, false, -1, {}};
  if (path == "/events") return {200, "text/event-stream", {}, {}, true, -1, {}};
  return Text(404, "no such page");
}

Response Site::Instrument(const Request& request, scpi::Served& served, const std::string& rest) {
  if (rest == "/api/scpi") {
    if (request.method != "POST") return Text(405, "POST a SCPI message");
    return Scpi(request, served);
  }
  if (rest == "/api/list") {
    if (request.method != "POST") return Text(405, "POST a list");
    return List(request, served);
  }
  // Nothing changes through any other request.
  if (request.method != "GET" && request.method != "HEAD") return Text(405, "only GET here");
  if (rest == "/" || rest == "/index.html")
    return {
        200, "text/html; charset=utf-8", PageHtml(request, served), {{"Content-Security-Policy", Policy}}, false, -1,
        {}};
  const int number = static_cast<int>(served.Name().number);
  if (rest == "/api/state") {
    std::size_t from = served.instrument().SweepPointCount();
    return {200, "application/json", StateJson(served.Name().number, from) + "\n", {}, false, -1, {}};
  }
  if (rest == "/api/value") return Value(request, served);
  if (rest == "/events") return {200, "text/event-stream", {}, {}, true, number, {}};
  return Text(404, "no such page");
}

// A SCPI message from a page, carried out by that page's own session; the answer, when it has
// one, is the response. Only the page itself may send one: it carries the token that only its
// own HTML holds, which a page of another site cannot read (a cross-site form has no way to
// set the header).
Response Site::Scpi(const Request& request, scpi::Served& served) {
  const std::string id = Header(request, "x-page-id");
  // A page id is one this server could have made; its token, one it made for that id and this
  // instrument.
  if (id.size() != 32 || id[0] != 'p' || id.find_first_not_of("0123456789abcdef", 1) != std::string::npos ||
      !tokens_.Valid(id, served.Name().number, Header(request, "x-csrf-token")))
    return Text(403, "no valid token: the request did not come from this instrument's page");
  const std::string origin = Header(request, "origin");
  if (!origin.empty() && (!origin.starts_with("http://") || !KnownHost(origin.substr(7), request.local)))
    return Text(403, "a request from another site");
  // Another client's lock holds the instrument: the page is told who, rather than kept waiting.
  const auto& lock = served.instrument().Lock();
  const auto found = pages_.find(id);
  if (lock.Held() && (found == pages_.end() || !lock.FreeFor(found->second->session->LockOwner())))
    return Text(423, "the instrument is locked by " + lock.HolderName());
  if (request.body.size() > scpi::MaxMessageBytes)
    return Text(413, "a message of at most " + std::to_string(scpi::MaxMessageBytes) + " bytes");
  auto page_ = found;
  if (page_ == pages_.end()) {
    // At the cap, the page idle the longest gives way. A page whose message is still being
    // carried out never does: its response would outlive its session.
    if (pages_.size() >= net::WebPages) {
      auto oldest = pages_.end();
      for (auto it = pages_.begin(); it != pages_.end(); ++it)
        if (it->second->session->Idle() && (oldest == pages_.end() || it->second->used < oldest->second->used))
          oldest = it;
      if (oldest == pages_.end()) return Text(429, "too many pages are open");
      pages_.erase(oldest);
    }
    auto page = std::make_unique<PageSession>();
    PageSession* raw = page.get();
    page->session = std::make_unique<scpi::Session>(
        served.instrument(), server_.log(), "web " + request.peer + " to " + served.Name().Inst(),
        server_.options().version, [raw](std::string answer) { raw->answers += answer; });
    page_ = pages_.emplace(id, std::move(page)).first;
  }
  PageSession* page = page_->second.get();
  page->used = SteadyClock::now();
  if (!page->session->Idle()) return Text(409, "the page's last message is still being carried out");
  // The body is the message, its end an END: framed by the session, as every transport's bytes.
  const std::string message = request.body;
  Response response;
  response.later = [page, message](std::function<void(Response)> deliver) {
    page->answers.clear();
    page->session->WhenIdle([page, deliver] {
      page->session->WhenIdle(nullptr);
      deliver({200, "text/plain; charset=utf-8", std::exchange(page->answers, {}), {}, false, -1, {}});
    });
    const auto before = page->session->MessageCount();
    page->session->Input(message, true);
    // An empty body is no message, and nothing will say it is done.
    if (page->session->MessageCount() == before) {
      page->session->WhenIdle(nullptr);
      deliver({200, "text/plain; charset=utf-8", {}, {}, false, -1, {}});
    }
  };
  return response;
}

// A value as a person types it, by ondix1ctl's rules, as SCPI takes it: {"value":"1000"}.
Response Site::Value(const Request& request, scpi::Served& served) const {
  const std::string kind = Query(request.target, "kind"), text = Query(request.target, "text");
  try {
    if (kind == "frequency") {
      const auto f = domain::FrequencyAt(domain::ParseQuantity(text, domain::TypedFrequencyUnits),
                                         served.instrument().Conversion().Step(), text);
      return Json(200, {{"value", DecimalText(f.hertz)}});
    }
    if (kind == "duration")
      return Json(200,
                  {{"value", domain::SecondsText(domain::DurationOf(
                                 domain::ParseQuantity(text, domain::TypedDurationUnits), domain::MaxDwell, text))}});
    if (kind == "count")
      return Json(
          200,
          {{"value", std::to_string(domain::RoundedInteger(domain::ParseQuantity(text, domain::PlainNumberUnits),
                                                           domain::MinSweepPoints, domain::MaxSweepPoints, text))}});
  } catch (const Error& e) {
    return Json(400, {{"error", e.what()}});
  }
  return Json(400, {{"error", "kind is frequency, duration or count"}});
}

namespace {

// A point's output as a number the page can draw.
double PlotHertz(TuningWord word, const StepSize& step) {
  const std::string exact = ExactOutputText(static_cast<std::uint32_t>(word), step);
  double hertz = 0;
  std::from_chars(exact.data(), exact.data() + exact.size(), hertz);
  return hertz;
}

// What the page and the list show of an instrument, without its sweep's points.
json Summary(scpi::Served& served) {
  const scpi::Instrument& instrument = served.instrument();
  const scpi::Instrument::Snapshot s = instrument.State();
  const StepSize step = s.conversion.Step();
  const device::InstrumentName& name = served.Name();
  json state = {{"name", name.Inst()},    {"present", s.present},
                {"output", s.outputOn},   {"sweeping", s.sweeping},
                {"armed", s.armed},       {"point", s.pointsSent},
                {"total", s.totalPoints}, {"correction_ppm", domain::CorrectionText(s.conversion.correction)}};
  state["serial"] = s.present ? s.usb.serial : name.usb.serial;
  state["path"] = s.present ? s.usb.path : name.usb.path;
  const auto& lock = instrument.Lock();
  state["lock"] = lock.Held() ? json(lock.HolderName()) : json(nullptr);
  if (s.present) {
    state["model_code"] = ModelCodeText(s.identity.model);
    state["clock_mhz"] = s.identity.Identified() ? json(ProfileOf(s.identity.model)->clockMHz) : json(nullptr);
  }
  if (s.word) {
    state["word"] = WordText(*s.word);
    state["hz"] = ExactOutputText(static_cast<std::uint32_t>(*s.word), step);
  }
  if (s.stored) {
    state["stored_word"] = WordText(*s.stored);
    state["stored_hz"] = domain::ShownHertz(*s.stored, s.conversion);
  }
  return state;
}

}  // namespace

std::string Site::ListJson() const {
  // The resource strings on the listen address, for a row of a generator plugged in since the
  // list was served.
  const std::string host = server_.Host();
  json list = json::array();
  for (const auto& served : server_.Instruments()) {
    json state = Summary(*served);
    state["resources"] = server_.ResourceStrings(*served, host);
    list.push_back(state);
  }
  return Dumped(list);
}

// A frequency list as a person writes it (CSV, by ondix1ctl sweep --list's rules), as LIST takes
// it: {"frequencies":[...],"dwells":[...]}, every line checked at the generator's clock; a line
// without a dwell takes ?dwell=.
Response Site::List(const Request& request, scpi::Served& served) const {
  try {
    const std::string given = Query(request.target, "dwell");
    const auto dwell = domain::DurationOf(
        domain::ParseQuantity(given.empty() ? "100" : given, domain::TypedDurationUnits), domain::MaxDwell, given);
    const auto entries = domain::ParseFrequencyList(request.body);
    domain::ListWords(entries, served.instrument().Conversion().Step());
    json frequencies = json::array(), dwells = json::array();
    for (const auto& e : entries) {
      frequencies.push_back(domain::QuantityText(e.frequency));
      dwells.push_back(domain::SecondsText(e.dwell.value_or(dwell)));
    }
    return Json(200, {{"frequencies", frequencies}, {"dwells", dwells}});
  } catch (const Error& e) {
    return Json(400, {{"error", e.what()}});
  }
}

std::string Site::StateJson(std::size_t number, std::size_t& from) const {
  scpi::Served& served = *server_.Instruments().at(number);
  const scpi::Instrument& instrument = served.instrument();
  const StepSize step = instrument.Conversion().Step();
  json state = Summary(served);
  // The sweep's points since the last event, for the plot: its time in ms and the output in Hz.
  if (instrument.SweepPointCount() < from) from = 0;  // a new sweep
  json points = json::array();
  for (const auto& p : instrument.SweepPoints(from)) {
    if (points.size() == MaxPlotPoints) break;
    // For the plot, as a number the page can draw: not the exact value, which the page shows.
    points.push_back({static_cast<double>(p.at.count()) / 1e6, PlotHertz(p.word, step)});
    ++from;
  }
  state["points"] = points;
  state["point_base"] = from - points.size();
  return Dumped(state);
}

// The LXI identification document: who the instrument is and how VISA reaches each of the
// instruments, for the interface the request came in on. It names no LXI version: none has been
// tested for.
Response Site::Identification(const Request& request) const {
  const scpi::Instrument::Snapshot s = server_.Instruments().front()->instrument().State();
  const std::string address = request.local;
  const auto interface = scpi::InterfaceOf(address);
  const std::string host = Escaped(asio::ip::host_name());
  const std::string serial = Escaped(s.usb.serial.empty() ? "0" : s.usb.serial);
  const std::string base = "http://" + Escaped(HostForm(address)) + ":" + std::to_string(port_);
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<LXIDevice xmlns=\"http://www.lxistandard.org/InstrumentIdentification/1.0\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xsi:schemaLocation=\"http://www.lxistandard.org/InstrumentIdentification/1.0 "
      "http://www.lxistandard.org/InstrumentIdentification/1.0/LXIIdentification.xsd\">\n"
      "  <Manufacturer>Ondix</Manufacturer>\n"
      "  <Model>Ondix-1</Model>\n"
      "  <SerialNumber>" +
      serial +
      "</SerialNumber>\n"
      "  <FirmwareRevision>" +
      Escaped(server_.options().version) +
      "</FirmwareRevision>\n"
      "  <ManufacturerDescription>Ondix-1 DDS frequency generator</ManufacturerDescription>\n"
      "  <HomepageURL>" +
      base +
      "/</HomepageURL>\n"
      "  <DriverURL>" +
      base +
      "/</DriverURL>\n"
      "  <UserDescription>Ondix-1 on " +
      host +
      "</UserDescription>\n"
      "  <IdentificationURL>" +
      base +
      "/lxi/identification</IdentificationURL>\n"
      "  <Interface xsi:type=\"NetworkInformation\" InterfaceType=\"LXI\" IPType=\"" +
      std::string(address.find(':') == std::string::npos ? "IPv4" : "IPv6") + "\" InterfaceName=\"" +
      Escaped(interface ? interface->name : "") + "\">\n";
  for (const auto& served : server_.Instruments())
    for (const std::string& resource : server_.ResourceStrings(*served, HostForm(address)))
      xml += "    <InstrumentAddressString>" + Escaped(resource) + "</InstrumentAddressString>\n";
  xml += "    <Hostname>" + host +
         "</Hostname>\n"
         "    <IPAddress>" +
         Escaped(address) + "</IPAddress>\n";
  if (interface && !interface->netmask.empty())
    xml += "    <SubnetMask>" + Escaped(interface->netmask) + "</SubnetMask>\n";
  if (interface && !interface->mac.empty()) xml += "    <MACAddress>" + Escaped(interface->mac) + "</MACAddress>\n";
  xml +=
      "  </Interface>\n"
      "</LXIDevice>\n";
  return {200, "text/xml; charset=utf-8", xml, {}, false, -1, {}};
}

// Each page served gets an id and a token of its own, which only its HTML holds; the server keeps
// neither.
std::string Site::PageHtml(const Request& request, scpi::Served& served) {
  const std::string id = "p" + RandomHex(31), token = tokens_.For(id, served.Name().number);
  std::string page = PageTemplate;
  const auto put = [&page](const std::string& name, const std::string& value) {
    for (std::size_t at; (at = page.find(name)) != std::string::npos;) page.replace(at, name.size(), value);
  };
  // The welcome block LXI asks for, as the request reaches the instrument.
  const scpi::Instrument::Snapshot state = served.instrument().State();
  const auto interface = scpi::InterfaceOf(request.local);
  std::string resources;
  for (const std::string& resource : server_.ResourceStrings(served, HostForm(request.local)))
    resources += "<li><code>" + Escaped(resource) + "</code></li>";
  const std::string serial = state.present ? state.usb.serial : served.Name().usb.serial;
  put("{{name}}", Escaped(served.Name().Inst()));
  put("{{serial}}", Escaped(serial.empty() ? "none" : serial));
  put("{{host}}", Escaped(asio::ip::host_name()));
  put("{{address}}", Escaped(request.local));
  put("{{mac}}", Escaped(interface && !interface->mac.empty() ? interface->mac : "none"));
  put("{{resources}}", resources);
  put("{{token}}", Escaped(token));
  put("{{page}}", Escaped(id));
  put("{{version}}", Escaped(server_.options().version));
  return page;
}

// The list: every instrument, each row filled in live by its script from the list's events.
std::string Site::ListHtml(const Request& request) const {
  std::string rows;
  for (const auto& served : server_.Instruments()) {
    const std::string name = served->Name().Inst();
    std::string resources;
    for (const std::string& resource : server_.ResourceStrings(*served, HostForm(request.local)))
      resources += "<code>" + Escaped(resource) + "</code><br>";
    rows += "<tr id=\"" + name + "\"><td><a href=\"/" + name + "/\">" + name +
            "</a></td><td class=\"serial\"></td>"
            "<td class=\"path\"></td><td class=\"clock\"></td><td class=\"present\"></td><td class=\"stored\"></td>"
            "<td class=\"sweep\"></td><td class=\"resources\">" +
            resources + "</td></tr>\n";
  }
  std::string page = ListTemplate;
  const auto put = [&page](const std::string& name, const std::string& value) {
    for (std::size_t at; (at = page.find(name)) != std::string::npos;) page.replace(at, name.size(), value);
  };
  put("{{rows}}", rows);
  put("{{host}}", Escaped(asio::ip::host_name()));
  put("{{version}}", Escaped(server_.options().version));
  return page;
}

}  // namespace ondix::web
