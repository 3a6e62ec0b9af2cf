/*
 * Implements logger configuration and the logger's entry path. Each Opt* function returns a
 * closure that sets fields of a LoggerConfig; Reconfigure applies these closures to a copy of the
 * live settings, then runs sanitizeOpts and validateOpts. It then builds a writer chain per
 * destination, always ending in an AsyncWriter, and publishes it atomically, so entries are opened
 * against it without a lock. Entries record the chain they were opened on and are finished through
 * it, with a once-per-day rotation check for daily-rotating files. Every chain ever built stays
 * owned by the logger until destruction, and Close closes them all in build order.
 */
#include "libs/loglib/options.h"

#include <time.h>

#include <filesystem>

#include "libs/loglib/console.h"
#include "libs/loglib/entry.h"
#include "libs/loglib/syslogwriter.h"
#include "libs/loglib/w3cformatter.h"
#include "libs/loglib/writers.h"

namespace pd::loglib {

// ---- options ----------------------------------------------------------------

LoggerOption OptDestination(Destination d) {
  // The argument is captured by value; nothing is checked until Reconfigure applies and validates
  // the record.
  return [d](LoggerConfig& c) { c.dest = d; };
}
LoggerOption OptSeverity(Severity s) {
  return [s](LoggerConfig& c) { c.severity = s; };
}
LoggerOption OptFileOptions(const FileOptions& fo) {
  // Copies every field, so this option overwrites all file settings, including any left at their
  // zero defaults.
  return [fo](LoggerConfig& c) {
    c.logDir = fo.LogDir;
    c.maxFilesToKeep = fo.MaxFilesToKeep;
    c.maxSizeInBytes = fo.MaxSizeInBytes;
    c.maxTotalBytes = fo.MaxTotalBytes;
    c.maxAge = fo.MaxAge;
    c.gzipOnRotation = fo.GzipOnRotation;
    c.useLocalTime = fo.UseLocalTime;
    c.debugToStderr = fo.DebugToStderr;
    c.rotateDaily = fo.RotateDaily;
  };
}
LoggerOption OptIOWriter(std::shared_ptr<EntryWriter> w) {
  return [w](LoggerConfig& c) { c.customWriter = w; };
}
LoggerOption OptSingleFile(std::string path) {
  return [path](LoggerConfig& c) { c.singleFilePath = path; };
}
LoggerOption OptBufferSize(int lines) {
  return [lines](LoggerConfig& c) { c.bufferSize = lines; };
}
LoggerOption OptColorOutput(bool on) {
  return [on](LoggerConfig& c) { c.colorOutput = on; };
}
LoggerOption OptFormatW3C(bool on) {
  return [on](LoggerConfig& c) { c.formatW3C = on; };
}
LoggerOption OptSyslog(std::string network, std::string address, std::string tag,
                       std::string marker) {
  // Captures all four strings by copy; validateOpts checks only network and address, so tag and
  // marker may be empty.
  return [=](LoggerConfig& c) {
    c.network = network;
    c.address = address;
    c.tag = tag;
    c.marker = marker;
  };
}
LoggerOption OptMultiWriter(std::shared_ptr<EntryWriter> w) {
  return [w](LoggerConfig& c) { c.customMultiWriter = w; };
}
LoggerOption OptChainSecret(std::string secret) {
  return [secret](LoggerConfig& c) { c.chainSecret = secret; };
}
LoggerOption OptChainRequired(bool on) {
  return [on](LoggerConfig& c) { c.chainRequired = on; };
}
LoggerOption OptChainKeyForFile(ChainKeyFunc f) {
  return [f](LoggerConfig& c) { c.chainKeyForFile = f; };
}
LoggerOption OptChainAnchorSink(ChainAnchorSink f) {
  return [f](LoggerConfig& c) { c.chainAnchorSink = f; };
}

// ---- validation -------------------------------------------------------------

void LoggerConfig::sanitizeOpts() {
  // A signing request aimed at syslog or W3C output is dropped here, so validateOpts then passes.
  // With chainRequired, the request is kept and validateOpts rejects it. This must therefore run
  // before validateOpts.
  if (signingRequested() && !chainRequired && (dest == DstSyslog || formatW3C)) {
    chainSecret.reset();
    chainKeyForFile = nullptr;
  }
}

Status LoggerConfig::validateOpts() {
  // SeverityNone gets its own message; any other value outside 1..5 (for example 7) fails the next
  // check, although Sev(7) is accepted when opening an entry.
  if (severity == SeverityNone) {
    return Status::Error("severity level must be set, and cannot be set to SeverityNone");
  }
  if (severity < SeverityTrace || severity > SeverityError) {
    return Status::Error("severity level must be set to one of the predefined values");
  }
  // Only a negative size becomes 5000; zero is kept and passed to the AsyncWriter as it is.
  if (bufferSize < 0) bufferSize = 5000;
  // Relies on the Destination values being the contiguous range 0..7.
  if (dest < DstDiscard || dest > DstSingleFile) {
    return Status::Error("destination must be set to one of the predefined values");
  }
  if (dest == DstFile && logDir.empty()) {
    return Status::Error("log directory must be set when logging to file");
  }
  // These defaults apply only to DstFile and only to negative values: 365 files and 8388608 bytes
  // (8 × 1024 × 1024).
  if (dest == DstFile && maxFilesToKeep < 0) maxFilesToKeep = 365;
  if (dest == DstFile && maxSizeInBytes < 0) maxSizeInBytes = 8388608;
  if (dest == DstSyslog && network.empty()) {
    return Status::Error("network must be set when logging to syslog");
  }
  if (dest == DstSyslog && address.empty()) {
    return Status::Error("address must be set when logging to syslog");
  }
  if (dest == DstIOWriter && !customWriter) {
    return Status::Error("the OptIOWriter setter must be used when logging to custom writer");
  }
  if (dest == DstSingleFile && singleFilePath.empty()) {
    return Status::Error("file path must be set when using DstSingleFile; use OptSingleFile");
  }
  // The signing checks come after the destination checks, so a syslog record that lacks a network
  // reports the network error first.
  if (signingRequested() && dest == DstSyslog) {
    return Status::Error("chain signature is not supported with DstSyslog");
  }
  if (signingRequested() && formatW3C) {
    return Status::Error("chain signature is not supported with W3C format");
  }
  if (dest == DstRawWriter && !customWriter) {
    // Nothing to write to: refuse rather than build a chain that drops every line.
    return Status::Error("the OptIOWriter setter must be used when logging to raw writer");
  }
  return {};
}

// ---- day keys ---------------------------------------------------------------

int64_t dailyRotateKey(bool useLocalTime) {
  // The cache is per thread, so no lock is needed; the calendar is recomputed only when the second
  // or the local/UTC choice changes.
  struct cache {
    time_t sec = -1;
    bool local = false;
    int64_t key = 0;
  };
  thread_local cache c;
  time_t now = ::time(nullptr);
  if (now != c.sec || useLocalTime != c.local) {
    struct tm tm {};
    if (useLocalTime) {
      localtime_r(&now, &tm);
    } else {
      gmtime_r(&now, &tm);
    }
    // tm_year counts from 1900 and tm_mon from 0, hence the +1900 and +1. The key grows with the
    // date and changes at midnight, which is all rotateIfNewDay compares.
    c = {now, useLocalTime, (tm.tm_year + 1900) * 10000LL + (tm.tm_mon + 1) * 100 + tm.tm_mday};
  }
  return c.key;
}

// ---- logger -----------------------------------------------------------------

logger::logger(std::string name) { cfg.logName = name.empty() ? "log" : std::move(name); }

// Closes every chain built so far, so lines still queued are written before the logger goes away.
logger::~logger() { Close(); }

LogEntry logger::newLogEntry(Severity sev) {
  // Acquire pairs with the release store in Reconfigure, so the chain's fields are seen fully
  // built. Before the first successful Reconfigure the pointer is null and every entry is a
  // do-nothing entry.
  const plogChain* ch = chain_.load(std::memory_order_acquire);
  Severity lvl = logSeverityToLogLevel(sev);
  // Checked again against the chain's own level, because the lock-free threshold in open may
  // belong to a different chain than the one just loaded.
  if (ch == nullptr || lvl < ch->level) return LogEntry();
  entryState* st = acquireEntryState();
  st->level = lvl;
  // The entry keeps its chain, so it is finished through the chain it was opened on even if
  // Reconfigure publishes another meanwhile.
  st->lg = this;
  st->chain = ch;
  std::string& b = st->buf;
  // The line starts as time, level, then the prebuilt service part, and is left open so fields can
  // be appended until finish closes it.
  b.append("{\"time\":\"");
  appendLineTime(&b, std::chrono::system_clock::now(), ch->useLocalTime);
  b.append("\",\"level\":\"");
  b.append(levelName(lvl));
  b.push_back('"');
  b.append(ch->servicePart);
  return LogEntry(st);
}

void logger::rotateIfNewDay(const plogChain& ch) {
  // Only chains built with rotateDaily have fileWriterRef set, so all other chains return here.
  if (!ch.rotateDaily || !ch.fileWriterRef) return;
  int64_t today = dailyRotateKey(ch.useLocalTime);
  int64_t seen = currentDay_.load();
  // compare_exchange lets just one of the threads that saw the old day move it forward and rotate;
  // the others fail the exchange and write on.
  if (seen != today && currentDay_.compare_exchange_strong(seen, today)) {
    (void)ch.fileWriterRef->RotateNow();
  }
}

void logger::writeEntry(entryState& st) {
  // Rotation comes before the hand-off, so the first line of a new day goes into the new file.
  rotateIfNewDay(*st.chain);
  (void)st.chain->async->WriteOwned(st.level, &st.buf);
}

void logger::Flush() {
  const plogChain* ch = chain_.load(std::memory_order_acquire);
  // Waits only on the current chain; lines queued on older chains are not waited for here.
  if (ch) (void)ch->async->Flush();
}

Status logger::Close() {
  std::vector<plogChain*> all;
  {
    std::lock_guard lock(chainsMu_);
    // Pointers are copied under chainsMu_ and the chains are closed outside it, so the lock is not
    // held while each chain drains.
    for (auto& c : chains_) all.push_back(c.get());
  }
  // Older chains first: their lines were queued before the current chain's.
  Status last;
  // Each result overwrites the previous one, so the status returned is that of the last-built
  // chain.
  for (plogChain* c : all) last = c->async->Close();
  return last;
}

bool logger::ChainSignatureActive() {
  // A shared lock suffices because only Reconfigure writes cfg.
  std::shared_lock lock(mu);
  return cfg.signer != nullptr;
}

Status logger::Reconfigure(const std::vector<LoggerOption>& opts) {
  std::unique_lock lock(mu);
  // Options act on a copy of the live settings; a rejected copy is simply dropped, so cfg is
  // untouched on failure.
  LoggerConfig fresh = cfg;
  // Caller-supplied writers and the signer belong to one configuration only.
  fresh.customWriter = nullptr;
  fresh.customMultiWriter = nullptr;
  // Cleared so the new chain never reuses the old signer; newSigner stores a fresh one in
  // buildChain when signing is still requested.
  fresh.signer = nullptr;
  for (const auto& o : opts) {
    // Empty option functions are skipped.
    if (o) o(fresh);
  }
  fresh.sanitizeOpts();
  if (Status st = fresh.validateOpts(); !st.ok()) return st;

  // Runs only after validation, and may set fresh.signer before fresh replaces cfg.
  std::unique_ptr<plogChain> ch = buildChain(&fresh);
  // Seeding today's key means the first entry on a new daily-rotating chain does not rotate at
  // once.
  int64_t day = ch->fileWriterRef ? dailyRotateKey(fresh.useLocalTime) : 0;
  cfg = std::move(fresh);
  currentDay_.store(day);
  plogChain* raw = ch.get();
  {
    std::lock_guard cl(chainsMu_);
    // Old chains stay alive because entries opened before the swap still hold raw pointers to
    // them.
    chains_.push_back(std::move(ch));
  }
  // Published after the chain is in chains_, so a concurrent Close includes it; the threshold
  // follows, and the chain's own level check covers entries caught between the two stores.
  chain_.store(raw, std::memory_order_release);
  threshold_.store(cfg.severity, std::memory_order_relaxed);
  return {};
}

namespace {
std::shared_ptr<EntryWriter> consoleTo(std::shared_ptr<EntryWriter> target, bool color) {
  return std::make_shared<consoleWriter>(std::move(target), color);
}

std::shared_ptr<EntryWriter> signedTo(LoggerConfig* c, std::shared_ptr<EntryWriter> target) {
  std::shared_ptr<signingWriter> s = c->newSigner(std::move(target));
  // The signer writes its opening record to the inner writer before it is placed in the chain, so
  // that record precedes every entry.
  s->writeSOAToInner();
  return s;
}
}  // namespace

std::unique_ptr<plogChain> logger::buildChain(LoggerConfig* c) {
  auto ch = std::make_unique<plogChain>();
  ch->level = logSeverityToLogLevel(c->severity);
  ch->useLocalTime = c->useLocalTime;
  // Built once per chain as ,"service":"<name>" with the name already escaped, so entries append
  // it unchanged.
  appendKey(&ch->servicePart, "service");
  appendJSONString(&ch->servicePart, c->logName);

  std::shared_ptr<EntryWriter> dw;
  switch (c->dest) {
    case DstDiscard:
    case DstStdout:
    case DstStderr:
    case DstIOWriter: {
      std::shared_ptr<EntryWriter> target;
      if (c->dest == DstDiscard) {
        target = std::make_shared<discardWriter>();
      } else if (c->dest == DstIOWriter) {
        target = std::make_shared<borrowedWriter>(c->customWriter);
      } else {
        // 1 and 2 are the stdout and stderr descriptors.
        target = borrowWriter(c->dest == DstStdout ? 1 : 2);
      }
      // Signed output bypasses consoleWriter, so colour does not apply; discard output is never
      // signed.
      if (c->signingRequested() && c->dest != DstDiscard) {
        dw = signedTo(c, target);
      } else {
        dw = consoleTo(target, c->colorOutput);
      }
      break;
    }
    case DstFile: {
      FileWriterOptions fo;
      // The file is named after the logger in logDir; for example, "pd-setup" becomes
      // dir/pd-setup.jsonl, or dir/pd-setup.log when W3C is on.
      fo.link_name =
          (std::filesystem::path(c->logDir) / (c->logName + (c->formatW3C ? ".log" : ".jsonl")))
              .string();
      fo.mode = 0644;
      fo.max_size = c->maxSizeInBytes;
      fo.backups = c->maxFilesToKeep;
      fo.local_time = c->useLocalTime;
      // The cleaner captures this; the logger owns every chain until it is destroyed, and
      // fileCleaner reads the live settings under mu.
      fo.cleaner = [this](const std::string& link, int backups,
                          const std::vector<DirEntry>& entries) {
        fileCleaner(link, backups, entries);
      };
      auto fw = RotatingFileWriter::Make(std::move(fo));
      if (c->formatW3C) {
        // W3C files get a header naming the logger, and lines pass through the W3C formatter with
        // colour off.
        fw->SetHeaderHook([name = c->logName](const std::string&) { return w3cHeader(name); });
        dw = std::make_shared<consoleWriter>(fw, false, w3cFormatter);
      } else {
        dw = fw;
      }
      // fileWriterRef is set only for daily rotation, which is what rotateIfNewDay checks.
      if (c->rotateDaily) {
        ch->rotateDaily = true;
        ch->fileWriterRef = fw;
      }
      if (c->signingRequested()) {
        auto s = c->newSigner(fw);
        s->writeSOAToInner();
        // Set only now, so the first file's opening above starts no new segment.
        std::weak_ptr<signingWriter> weak = s;
        // A weak pointer, because the signer holds fw and fw would hold the hook, which would
        // otherwise form a cycle.
        fw->SetHeaderHook([weak](const std::string&) {
          if (auto sp = weak.lock()) sp->markRotated();
          // The hook's only effect is to mark the signer rotated; the header it returns is empty.
          return std::string();
        });
        dw = s;
      }
      if (c->debugToStderr) {
        // The stderr copy is added outside the signer, so it receives unsigned lines.
        dw = std::make_shared<fanOutWriter>(std::vector<std::shared_ptr<EntryWriter>>{
            dw, consoleTo(borrowWriter(2), c->colorOutput)});
      }
      break;
    }
    case DstSyslog:
      // Syslog output takes no console wrapper; sanitizeOpts and validateOpts leave no signing
      // request here.
      dw = std::make_shared<syslogWriter>(c->network, c->address, c->tag, c->marker);
      break;
    case DstRawWriter: {
      auto target = std::make_shared<borrowedWriter>(c->customWriter);
      if (c->signingRequested()) {
        dw = signedTo(c, target);
      } else {
        // plainWriter is used instead of consoleWriter; the tests expect the bare JSON lines.
        dw = std::make_shared<plainWriter>(target);
      }
      break;
    }
    case DstSingleFile: {
      FileWriterOptions fo;
      // Only the path and mode 0600 are set; size and backup limits and daily rotation are not
      // applied to this destination.
      fo.link_name = c->singleFilePath;
      fo.mode = 0600;
      dw = RotatingFileWriter::Make(std::move(fo));
      break;
    }
  }

  if (c->customMultiWriter) {
    // The extra writer receives a plain copy of every line next to the main chain.
    dw = std::make_shared<fanOutWriter>(std::vector<std::shared_ptr<EntryWriter>>{
        dw, std::make_shared<plainWriter>(c->customMultiWriter)});
  }
  // validateOpts has already replaced a negative bufferSize with 5000, so the unsigned cast does
  // not wrap.
  ch->async = std::make_shared<AsyncWriter>(std::move(dw), static_cast<unsigned>(c->bufferSize));
  return ch;
}

}  // namespace pd::loglib
