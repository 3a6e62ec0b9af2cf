// Placeholder until the chain-signing writer lands: lines pass unsigned.
#include "libs/loglib/signingwriter.h"

#include "libs/loglib/options.h"

namespace pd::loglib {

Status signingWriter::WriteEntry(Severity level, std::string_view line) {
  return inner_->WriteEntry(level, line);
}
Status signingWriter::Flush() { return inner_->Flush(); }
Status signingWriter::Close() {
  if (std::dynamic_pointer_cast<RotatingFileWriter>(inner_)) return inner_->Close();
  return {};
}
void signingWriter::writeSOAToInner() {}
void signingWriter::position(std::string* chain_id, uint64_t* seq) {
  chain_id->clear();
  *seq = 0;
}

std::shared_ptr<signingWriter> LoggerConfig::newSigner(std::shared_ptr<EntryWriter> inner) {
  signer = std::make_shared<signingWriter>(std::move(inner));
  return signer;
}

}  // namespace pd::loglib
