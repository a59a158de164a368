/*
 * Implements the handlers for the common commands, for STATus:PRESet, and for the SYSTem error and
 * version queries. Each one works through CommandContext: settings go to Generator(), register
 * state to Status(), and answers leave through Answer. A handler that must wait for the generator
 * either suspends the session and calls the Resume later, or hands the wait to Resumes or
 * UntilIdle. Refusals are thrown, through Refuse or through the bounds given to IntegerOf.
 */
#include <string>

#include "domain/quantity.h"
#include "scpi/handlers.h"

namespace ondix::scpi::handlers {

namespace {

// Text from the device goes into a response: no control character, no field separator.
std::string Field(std::string text) {
  // Replaces commas, semicolons and both quote marks with '_'. A serial such as "A,B" becomes
  // "A_B", so it cannot split the *IDN? answer into extra fields.
  for (char& c : text)
    if (c == ',' || c == ';' || c == '"' || c == '\'') c = '_';
  // An empty text becomes "0", which gives *IDN? its zero serial for a generator without one.
  return text.empty() ? "0" : text;
}

}  // namespace

void IdnQuery(CommandContext& call) {
  // Four comma-separated fields; only the serial comes from the device, so only it goes through
  // Field.
  call.Answer(std::string(Maker) + "," + ModelName + "," + Field(call.Generator().Serial()) + "," + call.Version());
}

void Rst(CommandContext& call) {
  Instrument& g = call.Generator();
  g.Reset();
  // Disarms a pending *OPC, so the idle callback that Opc registered sets no operation-complete
  // bit after the reset.
  call.Status().opcArmed = false;
  // The output ON again (no sweep runs while it is OFF).
  if (!g.OutputOn()) return g.SetOutput(true, Resumes(call));
  UntilIdle(call, Wait::Device);
}

void Cls(CommandContext& call) {
  Registers& r = call.Status();
  r.errors.Clear();
  r.esr = 0;
  r.operation.event = r.questionable.event = 0;
  // Only the events, the ESR and the queue are cleared; the enable masks and the condition
  // registers keep their values.
  r.opcArmed = false;
}

void Opc(CommandContext& call) {
  // The flag is checked again when the generator goes idle, so a *CLS or *RST that comes in
  // between cancels the bit.
  call.Status().opcArmed = true;
  // The callback holds the registers only through a weak pointer, so if the session closes before
  // the generator is idle, the callback does nothing.
  call.Generator().WhenIdle({}, [status = call.StatusLater()](const Error*) {
    const auto registers = status.lock();
    if (!registers || !registers->opcArmed) return;
    // Sets bit 0 of the standard event status register, operation complete.
    registers->esr |= 0x01;
    registers->opcArmed = false;
  });
}

void OpcQuery(CommandContext& call) {
  // When the generator is not busy, the answer is given at once and no wait starts.
  if (!call.Generator().Busy()) return call.Answer("1");
  Resume resume = call.Suspend(Wait::Operation);
  // The Resume is captured by value, so it outlives this handler's frame until the generator goes
  // idle.
  call.Generator().WhenIdle(call.StatusLater(), [resume](const Error*) {
    // IEEE 488.2: nothing is pending any more, however the sweep ended. One that the generator
    // ended has put its error in this session's queue.
    resume(std::optional<std::string>("1"), nullptr);
  });
}

void Wai(CommandContext& call) { UntilIdle(call, Wait::Command); }

void EsrQuery(CommandContext& call) {
  // The value is answered before it is cleared; swapping the two lines would always answer 0.
  call.Answer(std::to_string(call.Status().esr));
  call.Status().esr = 0;
}

void Ese(CommandContext& call) { call.Status().ese = static_cast<std::uint8_t>(IntegerOf(Parameter(call), 0, 255)); }
void EseQuery(CommandContext& call) { call.Answer(std::to_string(call.Status().ese)); }
void Sre(CommandContext& call) {
  // Bit 6 (64) is the status byte's summary bit, so it is never kept in the mask: *SRE 255 stores
  // 191.
  call.Status().sre = static_cast<std::uint8_t>(IntegerOf(Parameter(call), 0, 255) & ~0x40);
}
void SreQuery(CommandContext& call) { call.Answer(std::to_string(call.Status().sre)); }
void StbQuery(CommandContext& call) { call.Answer(std::to_string(call.Status().StatusByte())); }
void OptQuery(CommandContext& call) { call.Answer("0"); }

void TstQuery(CommandContext& call) {
  // The session waits until SelfTest calls back, and its integer result becomes the answer text.
  Resume resume = call.Suspend(Wait::Device);
  call.Generator().SelfTest([resume](int result) { resume(std::to_string(result), nullptr); });
}

void Sav(CommandContext& call) {
  // Bounds of 0 to 0 allow only the one stored word. The result is discarded; the call is there
  // for its check.
  IntegerOf(Parameter(call), 0, 0);
  NoSweep(call);
  call.Generator().Store(Resumes(call));
}

void Rcl(CommandContext& call) {
  IntegerOf(Parameter(call), 0, 0);
  NoSweep(call);
  call.Generator().Recall(Resumes(call));
}

void Trg(CommandContext& call) {
  Instrument& g = call.Generator();
  // Checked before Trigger, so a trigger that nothing waits for is refused with TriggerIgnored
  // instead of reaching the generator.
  if (!g.WaitsForTrigger())
    Refuse(TriggerIgnored, "nothing waits for a trigger: INITiate with TRIGger:SOURce BUS or LIST:TRIGger:SOURce BUS");
  g.Trigger(Resumes(call));
}

// The commands that, sent back, set the frequency and the sweep as they are now.
void LrnQuery(CommandContext& call) {
  Instrument& g = call.Generator();
  const SweepSettings& s = g.Current().sweep;
  std::string text;
  // The frequency is written only when the instrument knows its word. MODE CW goes with it, and
  // the actual mode is set again near the end of the text.
  if (const auto word = g.KnownWord())
    text += ":SOUR:FREQ:MODE CW;:SOUR:FREQ " + FrequencyText(*word, g.Conversion().Step()) + ";";
  text += ":SOUR:FREQ:STAR " + DecimalText(s.start) + ";:SOUR:FREQ:STOP " + DecimalText(s.stop) + ";";
  // Exactly one of STEP and POINts is sent: the step when one is set, since SWEep:STEP makes the
  // points follow.
  if (s.step)
    text += ":SOUR:SWE:STEP " + DecimalText(*s.step) + ";";
  else
    text += ":SOUR:SWE:POIN " + std::to_string(s.points) + ";";
  text += ":SOUR:SWE:DWEL " + domain::SecondsText(s.dwell) + ";:SOUR:SWE:SPAC " + ChoiceText(s.logarithmic, Spacings) +
          ";:SOUR:SWE:DIR " + ChoiceText(s.down, Directions) + ";:SOUR:SWE:COUN " +
          (s.count ? std::to_string(*s.count) : std::string("INF")) + ";:TRIG:SOUR " +
          ChoiceText(s.trigger, TriggerSources) + ";:TRIG:TIM " + domain::SecondsText(s.timer) +
          ";:SOUR:LIST:TRIG:SOUR " + ChoiceText(s.pointTrigger, PointTriggers) + ";";
  const ListSettings& l = g.Current().list;
  // Left out when empty, because LIST:FREQ's syntax requires at least one frequency, so an empty
  // one would be refused when sent back.
  if (!l.frequencies.empty()) text += ":SOUR:LIST:FREQ " + FrequenciesText(l.frequencies) + ";";
  // A count without a value is written as INF, and OUTP comes last, after every other setting.
  text += ":SOUR:LIST:DWEL " + DwellsText(l.dwells) + ";:SOUR:LIST:COUN " +
          (l.count ? std::to_string(*l.count) : std::string("INF")) + ";:SOUR:LIST:DIR " +
          ChoiceText(l.down, Directions) + ";:SOUR:FREQ:MODE " + ChoiceText(g.Current().mode, Modes) + ";:OUTP " +
          (g.OutputOn() ? "1" : "0");
  call.Answer(text);
}

void Preset(CommandContext& call) {
  call.Status().operation.Preset();
  call.Status().questionable.Preset();
}

// SYSTem

void ErrorNextQuery(CommandContext& call) { call.Answer(call.Status().errors.Pop()); }
void ErrorAllQuery(CommandContext& call) {
  ErrorQueue& errors = call.Status().errors;
  // Pops once before it looks at the count, so an empty queue still answers with whatever Pop
  // gives for it.
  std::string all = errors.Pop();
  while (errors.Count() > 0) all += "," + errors.Pop();
  call.Answer(all);
}
void ErrorCountQuery(CommandContext& call) { call.Answer(std::to_string(call.Status().errors.Count())); }
void ErrorCodeQuery(CommandContext& call) {
  const std::string next = call.Status().errors.Pop();
  // Keeps the text before the first comma, the error's number: "-113,..." answers "-113".
  call.Answer(next.substr(0, next.find(',')));
}
void ErrorCodeAllQuery(CommandContext& call) {
  ErrorQueue& errors = call.Status().errors;
  std::string all;
  do {
    const std::string next = errors.Pop();
    // The first code goes in without a separator and each later one after a comma; the do-while
    // pops once even from an empty queue.
    all += (all.empty() ? "" : ",") + next.substr(0, next.find(','));
  } while (errors.Count() > 0);
  call.Answer(all);
}
void VersionQuery(CommandContext& call) { call.Answer(ScpiVersion); }

}  // namespace ondix::scpi::handlers
