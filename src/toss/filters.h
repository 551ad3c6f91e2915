// Message filters: the rules of QUERNIX.CFG, read once per run, and their
// application to the header and the text of inbound messages.

#ifndef QUERNIX_TOSS_FILTERS_H_
#define QUERNIX_TOSS_FILTERS_H_

#include <cstddef>
#include <cstdint>

#include "run/context.h"
#include "store/stored_message.h"

namespace qx {

// Reads QUERNIX.CFG from the current directory into ctx.filters.  Every
// configuration error is fatal (exit code 8).
void loadFilters(RunContext& ctx);

// Applies the header rules that apply to ctx.currentAreaNumber to the
// sender, recipient and subject in place.  Returns true when the message is
// dropped.  Adds every match acted on to ctx.counters.filtered.
bool applyHeaderFilters(RunContext& ctx, StoredMessageHeader* header);

// Applies the text rules to the NUL-terminated text of *length bytes in
// ctx.buffers.textBuffer.  Returns true when the message is dropped.
bool applyTextFilters(RunContext& ctx, uint8_t* text, size_t* length);

}  // namespace qx

#endif  // QUERNIX_TOSS_FILTERS_H_
