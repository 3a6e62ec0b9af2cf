// Placeholder: entries are accepted and dropped until the real pipeline lands.
#include "libs/loglib/loglib.h"

namespace pd::loglib {

LogEntry::LogEntry(LogEntry&&) noexcept = default;
LogEntry& LogEntry::operator=(LogEntry&&) noexcept = default;
LogEntry::~LogEntry() = default;

#define PD_NOOP(sig) \
  LogEntry& LogEntry::sig { return *this; }
PD_NOOP(Any(std::string_view, const nlohmann::json&))
PD_NOOP(Anys(const nlohmann::json&))
PD_NOOP(Array(std::string_view, const nlohmann::json&))
PD_NOOP(Bool(std::string_view, bool))
PD_NOOP(Bytes(std::string_view, std::string_view))
PD_NOOP(CliIP(std::string_view))
PD_NOOP(CliIPs(std::string_view))
PD_NOOP(CliPort(int))
PD_NOOP(Dur(std::string_view, std::chrono::nanoseconds))
PD_NOOP(DurHuman(std::string_view, std::chrono::nanoseconds))
PD_NOOP(Error(const pd::Status&))
PD_NOOP(Fields(const nlohmann::json&))
PD_NOOP(Fn(std::string_view))
PD_NOOP(FromFunc(bool))
PD_NOOP(Func(bool))
PD_NOOP(Hex(std::string_view, std::string_view))
PD_NOOP(Lath(std::chrono::system_clock::time_point))
PD_NOOP(Latm(std::chrono::system_clock::time_point))
PD_NOOP(Latmh(std::chrono::system_clock::time_point))
PD_NOOP(Lats(std::chrono::system_clock::time_point))
PD_NOOP(Latsh(std::chrono::system_clock::time_point))
PD_NOOP(Mtd(std::string_view))
PD_NOOP(Num(std::string_view, double))
PD_NOOP(Num(std::string_view, int64_t))
PD_NOOP(Proto(std::string_view))
PD_NOOP(Sess(std::string_view))
PD_NOOP(SrvIP(std::string_view))
PD_NOOP(SrvIPs(std::string_view))
PD_NOOP(SrvPort(int))
PD_NOOP(Stack())
PD_NOOP(Status(int))
PD_NOOP(Str(std::string_view, std::string_view))
PD_NOOP(StrOpt(std::string_view, std::string_view))
PD_NOOP(Strs(std::string_view, const std::vector<std::string>&))
PD_NOOP(Struct(std::string_view, const nlohmann::json&))
PD_NOOP(Svc(std::string_view))
PD_NOOP(Tag(std::string_view))
PD_NOOP(Time(std::string_view, std::chrono::system_clock::time_point))
PD_NOOP(TypeOf(std::string_view, std::string_view))
PD_NOOP(User(std::string_view))
#undef PD_NOOP

void LogEntry::Write() {}
void LogEntry::commentText(std::string) {}

namespace {
class dropLogger : public Logger {
 public:
  pd::Status Close() override { return {}; }
  LogEntry Dbg() override { return {}; }
  LogEntry Err() override { return {}; }
  void Flush() override {}
  LogEntry Inf() override { return {}; }
  pd::Status Reconfigure(const std::vector<LoggerOption>&) override { return {}; }
  LogEntry Sev(Severity) override { return {}; }
  LogEntry Trc() override { return {}; }
  LogEntry Wrn() override { return {}; }
};
}  // namespace

Status New(std::string_view, const std::vector<LoggerOption>&, std::shared_ptr<Logger>* out) {
  *out = std::make_shared<dropLogger>();
  return {};
}

std::shared_ptr<Logger> NewDiscard() { return std::make_shared<dropLogger>(); }

std::string sanitizeSoftwareName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.') {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace pd::loglib
