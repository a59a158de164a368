/*
 * Builds the command reference in two forms from the same sources: ManualReference writes a roff
 * man page and TextReference plain text. Each walks the Description sections, every CommandTable
 * row's forms from ReferenceForms with its summary, every ErrorTable row, and Example. Filled puts
 * the values of domain/limits.h where the text names them in braces, Roff escapes text for the man
 * page, and Append adds printf-formatted text to the output.
 */
#include "scpi/reference.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>

#include "domain/limits.h"
#include "scpi/commands.h"

namespace ondix::scpi {

namespace {

// When each error comes, in a word: the reference's own text, beside the standard's.
// "[SOURce] FREQuency [CW|FIXed]" as a header: "[SOURce:]FREQuency[:CW|:FIXed]".
std::string Header(const char* pattern) {
  // ParsePattern gives the levels in order, each with its alternative forms and whether it may be
  // left out; forms are joined by '|' and, once `first` is false, each is preceded by ':' because
  // the level then follows another.
  std::string header;
  bool first = true;
  for (const PatternLevel& level : ParsePattern(pattern)) {
    std::string forms;
    for (const std::string& form : level.forms)
      forms += (forms.empty() ? "" : "|") + std::string(first ? "" : ":") + form;
    // A leading optional level carries the ':' after its forms inside the bracket, since what
    // follows needs the separator only when that level is present.
    if (level.optional && first)
      header += "[" + forms + ":]";
    else if (level.optional)
      header += "[" + forms + "]";
    else
      header += forms;
    // `first` stays true only while every level so far was optional: for STATus, OPERation and an
    // optional EVENt the result is "STATus:OPERation[:EVENt]".
    first = level.optional && first;
  }
  return header;
}

// The reference's text with each limit's name replaced by its value, from their one home.
std::string Filled(std::string text) {
  // The values are worked out on each call from domain/limits.h; {dwell} is whole seconds,
  // truncated by duration_cast, and {correction} a signed range with its unit.
  const std::pair<const char*, std::string> limits[] = {
      {"{points}", std::to_string(domain::MinSweepPoints) + "-" + std::to_string(domain::MaxSweepPoints)},
      {"{passes}", std::to_string(domain::MaxSweepPasses)},
      {"{list}", std::to_string(domain::MaxListPoints)},
      {"{dwell}", std::to_string(std::chrono::duration_cast<std::chrono::seconds>(domain::MaxDwell).count())},
      {"{digits}", std::to_string(domain::MaxDigits)},
      {"{magnitude}", std::to_string(domain::MaxMagnitude)},
      {"{message}", std::to_string(domain::MaxMessageBytes)},
      {"{errors}", std::to_string(domain::ErrorQueueCapacity)},
      {"{queued}", std::to_string(domain::MaxQueuedMessages)},
      {"{correction}",
       "-" + std::to_string(domain::MaxCorrectionPpm) + " to +" + std::to_string(domain::MaxCorrectionPpm) + " ppm"},
      {"{correctiondecimals}", std::to_string(domain::CorrectionPpmDecimals)},
  };
  // Every occurrence of each name is replaced, the search restarting at the front; no value holds
  // a brace, so no replacement makes a new name.
  for (const auto& [name, value] : limits)
    for (std::size_t at; (at = text.find(name)) != std::string::npos;)
      text.replace(at, std::string_view(name).size(), value);
  return text;
}

// vsnprintf runs twice on copies of the same arguments: once with no buffer to learn the length,
// once to write the text.
void Append(std::string& out, const char* format, ...) {
  va_list args, again;
  va_start(args, format);
  // The first vsnprintf consumes `args`, so the second needs this copy.
  va_copy(again, args);
  const int length = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  // One extra byte for the NUL that vsnprintf writes, dropped by pop_back.
  std::string text(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(text.data(), text.size(), format, again);
  va_end(again);
  text.pop_back();
  out += text;
}

}  // namespace

// Backslashes become \e and hyphens \-, so roff prints them as written rather than reading an
// escape or a hyphen.
std::string Roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  // A line starting with '.' or an apostrophe would be read as a request; the zero-width \& before
  // it keeps it text.
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

// One form for each direction the row has: the set form with its parameters, filled with their
// limits, then the query form with '?' and its query parameters. A row with both gives two, listed
// under one summary.
std::vector<std::string> ReferenceForms(const CommandRow& row) {
  std::vector<std::string> forms;
  const std::string header = Header(row.pattern);
  const std::string parameters = row.parameters[0] != '\0' ? " " + Filled(row.parameters) : "";
  if (row.set != nullptr) forms.push_back(header + parameters);
  if (row.query != nullptr)
    forms.push_back(header + "?" + (row.queryParameters[0] != '\0' ? std::string(" ") + row.queryParameters : ""));
  return forms;
}

namespace {

struct Section {
  const char* title;
  const char* text;
};

// Each text may name limits in braces; both outputs pass it through Filled, and the man page then
// through Roff.
const Section Description[] = {
    {"SESSIONS",
     "Each client has a session of its own: a raw-socket connection to ondix1ctl serve (port 5025 by default), "
     "or one run of ondix1ctl scpi. A session has its own error queue, its own standard event status register "
     "and masks, and its own STATus event registers and enables. The error queue is per session: a client that "
     "connects once per command reads SYSTem:ERRor? in the same connection as the command. All sessions share "
     "the one generator and its sweep settings, and their commands reach it one at a time in the order they "
     "came; a query that needs no exchange with the generator is answered at once."},
    {"INSTRUMENTS",
     "ondix1ctl serve serves every generator attached as an instrument of its own, with its own sessions, "
     "settings, sweep and lock. Instrument N is instN, N its place in the bus-port order that ondix1ctl list "
     "shows, and generators plugged in later are numbered after it; the plain TCPIP::host::INSTR is inst0. It is "
     "also reached by its serial number (TCPIP::host::SN-7::INSTR), unless another generator has the same one, "
     "and by its bus-port path (TCPIP::host::1-1.4::INSTR); over HiSLIP as hislipN; on the raw socket at the "
     "listen port plus N, or the port --raw-port pins to it. An unplugged generator keeps its names, and when "
     "it comes back it is the same instrument again."},
    {"MESSAGES",
     "A program message ends with a line feed (a carriage return before it is dropped), holds at most {message} "
     "bytes, and its units are separated by semicolons. A header continues from the path of the unit before "
     "it, as SCPI-99 has it (FREQ:STAR 1KHZ;STOP 2KHZ), unless it begins with a colon; common commands such as "
     "*IDN? leave the path alone. Mnemonics are taken in their long or short form, in any case; optional "
     "nodes, in brackets below, may be left out. A command error (-1xx) ends the rest of its message. A "
     "client may send messages ahead of their answers: while one waits (for the generator, *WAI, the lock), "
     "up to {queued} more wait behind it and the rest stay unread in the transport until there is room, so none is "
     "refused or lost."},
    {"LOCK",
     "A VXI-11 link may lock the instrument (device_lock). While one holds the lock, the messages of every "
     "other session wait, whatever transport they come by; a VXI-11 write waits up to its lock time-out and "
     "then fails with error 11, and the web page is told who holds it. A link that holds the lock with no call "
     "for the server's idle time-out loses it, as does a link whose connection closes."},
    {"NUMBERS AND UNITS",
     "Numbers are decimal, with an optional sign, point and exponent (1.5E3), at most {digits} digits and within "
     "10^-{magnitude} to 10^{magnitude}, and are read exactly: no binary floating point lies between a frequency and "
     "its word. "
     "Frequencies take HZ, KHZ, MHZ (mega, as SCPI has it for hertz), MAHZ or GHZ; times take S, MS, US or NS; "
     "integers are rounded to the nearest, halves away from zero. Where the reference says so, MINimum, "
     "MAXimum, DEFault and INFinity stand for values, and a query of a setting may ask for its limits. A "
     "frequency is converted exactly to the tuning word below it, as the window converts; every frequency is "
     "answered as the exact decimal of its value, with all its decimals and none more."},
    {"STATUS",
     "The status byte (*STB?) has bit 7 for the summary of STATus:OPERation, bit 6 for the request summary "
     "of *SRE, bit 5 for the standard event summary of *ESE, bit 3 for the summary of STATus:QUEStionable and "
     "bit 2 while errors are queued. STATus:OPERation has bit 3 (8) while a sweep runs and bit 5 (32) while "
     "an armed sweep waits for *TRG; STATus:QUEStionable has bit 9 (512) while the generator is missing. "
     "Their events latch the rises the positive transition filter lets through (all by default) and the "
     "falls of the negative one (none by default)."},
    {"SWEEPS",
     "A sweep goes from STARt to STOP (SWEep:DIRection DOWN: back), over SWEep:POINts points, or in steps of "
     "SWEep:STEP, each point held for SWEep:DWELl, the last one too, on deadlines from its start so that it "
     "does not drift. It sends set-word packets only: the registers are never written by a sweep. It starts "
     "with INITiate in FREQuency:MODE SWEep (with TRIGger:SOURce BUS it waits for *TRG), repeats SWEep:COUNt "
     "times or, with INITiate:CONTinuous ON, until ABORt, and ends with the output back at the stored "
     "frequency. *OPC? answers 1 once it has ended, however it ended (IEEE 488.2: nothing is pending any "
     "more); if the generator was lost on the way, -241 is queued first in the session that waits. A list "
     "(FREQuency:MODE LIST) runs the same way, over the points of LIST:FREQuency, each held for its "
     "LIST:DWELl, LIST:COUNt times. With TRIGger:SOURce TIMer each pass starts on TRIGger:TIMer's period, "
     "from absolute deadlines; with LIST:TRIGger:SOURce BUS each point is held until the next trigger, "
     "whichever transport sends it. ABORt ends either at once."},
};

// Messages and answers alternate, one per line; the man page keeps the lines as they are between
// .nf and .fi.
const char* Example =
    "FREQ 10MHZ;*OPC?\n1\nFREQ?\n9999999.992561347782611846923828125\n*SAV 0\n"
    "FREQ:STAR 1KHZ;STOP 1MHZ;MODE SWE;:SWE:POIN 50;SPAC LOG;DWEL 20MS;:INIT\nSTAT:OPER:COND?\n8\n"
    "*OPC?\n1\nFREQ 60MHZ\nSYST:ERR?\n-222,\"Data out of range;'60MHZ' is outside the range 0 to 49999991 Hz\"\n"
    "SYST:ERR?\n0,\"No error\"";

}  // namespace

// Sections come in the order man pages use: NAME, SYNOPSIS, DESCRIPTION with one .SS per
// Description entry, COMMANDS, ERRORS, EXAMPLE and SEE ALSO.
std::string ManualReference(const std::string& version) {
  std::string out;
  // `version` goes into the source field of .TH, the fourth.
  Append(out, ".TH ONDIX1-SCPI 7 \"December 2026\" \"ondix1ctl %s\" \"Ondix-1\"\n", version.c_str());
  Append(out, ".SH NAME\nondix1-scpi \\- the SCPI commands of the Ondix-1 generator's instrument\n");
  Append(out, ".SH SYNOPSIS\n.B ondix1ctl serve\n.br\n.B ondix1ctl scpi\n[\\fIMESSAGE\\fR]...\n");
  Append(out,
         ".SH DESCRIPTION\nThe commands that \\fBondix1ctl serve\\fR and \\fBondix1ctl scpi\\fR take, by SCPI-99 "
         "and IEEE 488.2, made from the instrument's own command table.\n");
  // Filled runs before Roff, so the '-' in a filled range such as {points} is escaped as well.
  for (const Section& s : Description) Append(out, ".SS %s\n%s\n", s.title, Roff(Filled(s.text)).c_str());
  Append(out, ".SH COMMANDS\n");
  // Rows come in CommandTable's order, so the reference lists commands as the table holds them.
  for (const CommandRow& row : CommandTable()) {
    const auto forms = ReferenceForms(row);
    for (std::size_t i = 0; i < forms.size(); ++i)
      Append(out, "%s\n\\fB%s\\fR\n", i == 0 ? ".TP" : ".TQ", Roff(forms[i]).c_str());
    Append(out, "%s.\n", Roff(Filled(row.summary)).c_str());
  }
  Append(out,
         ".SH ERRORS\nEach error is queued as its number and the standard's text, with what went wrong after a "
         "semicolon: \\fB\\-113,\"Undefined header;FOO\"\\fR. 0,\"No error\" answers an empty queue.\n");
  for (const ErrorRow& row : ErrorTable())
    Append(out, ".TP\n.B %s \"%s\"\n%s.\n", Roff(std::to_string(row.code)).c_str(), row.text,
           Roff(Filled(row.when)).c_str());
  // Example goes through Roff too, so each negative error number in it prints as a minus.
  Append(out, ".SH EXAMPLE\nA session, each message followed by its answer where it has one:\n.PP\n.nf\n%s\n.fi\n",
         Roff(Example).c_str());
  Append(out, ".SH SEE ALSO\n.BR ondix1ctl (1),\n.BR ondix1 (1),\n.BR ondix1\\-virtual (1)\n");
  return out;
}

// The same content as ManualReference without roff: each form on its own line, the summary
// indented four spaces below, and one error per line.
std::string TextReference(const std::string& version) {
  std::string out;
  Append(out, "Ondix-1: the SCPI commands of ondix1ctl serve and ondix1ctl scpi (version %s)\n", version.c_str());
  Append(out, "==========================================================================\n");
  for (const Section& s : Description) Append(out, "\n%s\n%s\n", s.title, Filled(s.text).c_str());
  Append(out, "\nCOMMANDS\n");
  for (const CommandRow& row : CommandTable()) {
    Append(out, "\n");
    for (const auto& form : ReferenceForms(row)) Append(out, "%s\n", form.c_str());
    Append(out, "    %s.\n", Filled(row.summary).c_str());
  }
  Append(out, "\nERRORS\n");
  for (const ErrorRow& row : ErrorTable())
    Append(out, "%d \"%s\": %s.\n", row.code, row.text, Filled(row.when).c_str());
  Append(out, "\nEXAMPLE\n%s\n", Example);
  return out;
}

}  // namespace ondix::scpi
