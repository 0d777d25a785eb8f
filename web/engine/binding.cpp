// The protocol core as the browser sees it: plain C functions over IapSession for the page's driver
// (driver.js), which moves bytes and time between the core and Web Serial. No rule of the protocol is
// here; this only flattens the core's answers into records that JavaScript reads from the module's memory,
// and hands over the words for a failure as the desktop's front ends get them, for the page to translate.

#include "failurewords.h"
#include "iapsession.h"

#include <emscripten/emscripten.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

// Read by driver.js at fixed offsets: keep the two in step.
struct ActionRecord
{
    const char *kind;
    const char *flush;
    const char *note;
    std::int32_t value;
    std::uint32_t data;
    std::uint32_t size;
    double deadlineMs;
    // What vpod_session_step() passed on the way: the last progress (-1: none) and the blocks
    // acknowledged by then.
    std::int32_t progress;
    std::int32_t blocksDone;
    // For a phase note, the phase as the page names it: "clearFlag", "erase", "blocks" or "jump"; "" else.
    const char *phase;
};
static_assert(offsetof(ActionRecord, deadlineMs) == 24, "driver.js reads the deadline at 24");
static_assert(offsetof(ActionRecord, progress) == 32 && offsetof(ActionRecord, blocksDone) == 36,
              "driver.js reads the progress at 32 and the blocks done at 36");
static_assert(offsetof(ActionRecord, phase) == 40, "driver.js reads the phase at 40");

struct FailureRecord
{
    const char *step;
    const char *cause;
    std::int32_t status;
    std::int32_t block;
    std::int32_t blocks;
    std::int32_t attempts;
    std::int32_t timeoutMs;
    std::int32_t replySize;
    std::int32_t reply0;
    std::int32_t reply1;
    double imageSize;
};
static_assert(offsetof(FailureRecord, imageSize) == 40, "driver.js reads the image size at 40");

const char *name(IapAction::Kind kind)
{
    switch (kind) {
    case IapAction::Kind::Write:
        return "write";
    case IapAction::Kind::Wait:
        return "wait";
    case IapAction::Kind::HandOver:
        return "handOver";
    case IapAction::Kind::Progress:
        return "progress";
    case IapAction::Kind::Note:
        return "note";
    case IapAction::Kind::Done:
        return "done";
    }
    return "unknown";
}

const char *name(IapAction::Flush flush)
{
    switch (flush) {
    case IapAction::Flush::Always:
        return "always";
    case IapAction::Flush::Never:
        return "never";
    case IapAction::Flush::IfComplete:
        return "ifComplete";
    }
    return "unknown";
}

const char *name(IapAction::Note note)
{
    switch (note) {
    case IapAction::Note::ClearFlagSent:
        return "clearFlagSent";
    case IapAction::Note::ReplyLooked:
        return "replyLooked";
    case IapAction::Note::ReplyByte:
        return "replyByte";
    case IapAction::Note::ClearFlagDone:
        return "clearFlagDone";
    case IapAction::Note::EraseDone:
        return "eraseDone";
    case IapAction::Note::TransferStarts:
        return "transferStarts";
    case IapAction::Note::ImageSize:
        return "imageSize";
    case IapAction::Note::BlockCount:
        return "blockCount";
    case IapAction::Note::Retry:
        return "retry";
    case IapAction::Note::OutOfStep:
        return "outOfStep";
    case IapAction::Note::Discarded:
        return "discarded";
    case IapAction::Note::Phase:
        return "phase";
    case IapAction::Note::Exchange:
        return "exchange";
    }
    return "unknown";
}

const char *name(IapAction::Phase phase)
{
    switch (phase) {
    case IapAction::Phase::ClearingFlag:
        return "clearFlag";
    case IapAction::Phase::Erasing:
        return "erase";
    case IapAction::Phase::Writing:
        return "blocks";
    case IapAction::Phase::StartingApp:
        return "jump";
    }
    return "unknown";
}

const char *name(UploadFailure::Step step)
{
    switch (step) {
    case UploadFailure::Step::None:
        return "none";
    case UploadFailure::Step::ClearFlag:
        return "clearFlag";
    case UploadFailure::Step::Erase:
        return "erase";
    case UploadFailure::Step::Announce:
        return "announce";
    case UploadFailure::Step::Block:
        return "block";
    case UploadFailure::Step::Jump:
        return "jump";
    }
    return "unknown";
}

const char *name(UploadFailure::Cause cause)
{
    switch (cause) {
    case UploadFailure::Cause::None:
        return "none";
    case UploadFailure::Cause::NoReply:
        return "noReply";
    case UploadFailure::Cause::WrongReply:
        return "wrongReply";
    case UploadFailure::Cause::OutOfStep:
        return "outOfStep";
    case UploadFailure::Cause::LinkLost:
        return "linkLost";
    case UploadFailure::Cause::NotHandedOver:
        return "notHandedOver";
    }
    return "unknown";
}

// A JSON string of UTF-8 text.
void appendJson(std::string *out, const std::string &text)
{
    static const char hex[] = "0123456789abcdef";
    *out += '"';
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            *out += '\\';
            *out += c;
        } else if (u < 0x20) {
            *out += "\\u00";
            *out += hex[u >> 4];
            *out += hex[u & 0xf];
        } else {
            *out += c;
        }
    }
    *out += '"';
}

// {"source": ..., "args": [...]}, or null for no text.
void appendText(std::string *out, const WordsText &text)
{
    if (text.empty()) {
        *out += "null";
        return;
    }
    *out += "{\"source\":";
    appendJson(out, text.source);
    *out += ",\"args\":[";
    for (std::size_t i = 0; i < text.args.size(); ++i) {
        if (i > 0)
            *out += ',';
        appendJson(out, text.args[i]);
    }
    *out += "]}";
}

ActionRecord g_action;
FailureRecord g_failure;
std::string g_words;

ActionRecord &record(const IapAction &action, const IapSession *session, std::int32_t progress)
{
    g_action.kind = name(action.kind);
    g_action.flush = name(action.flush);
    g_action.note = name(action.note);
    g_action.value = action.value;
    g_action.data = std::uint32_t(reinterpret_cast<std::uintptr_t>(action.data));
    g_action.size = std::uint32_t(action.size);
    g_action.deadlineMs = double(action.deadlineMs);
    g_action.progress = progress;
    g_action.blocksDone = std::int32_t(std::min<std::int64_t>(session->blocksDone(), INT32_MAX));
    g_action.phase = action.kind == IapAction::Kind::Note && action.note == IapAction::Note::Phase
                         ? name(IapAction::Phase(action.value))
                         : "";
    return g_action;
}

} // namespace

extern "C" {

// The browser cannot empty what the system holds for the port when it opens it, and its reads come a
// moment later: the session takes in the line for its settle time before the first command.
EMSCRIPTEN_KEEPALIVE IapSession *vpod_session_new(const std::uint8_t *image, std::size_t size)
{
    return new IapSession(image, size, IapSession::SettleMs);
}

EMSCRIPTEN_KEEPALIVE void vpod_session_delete(IapSession *session)
{
    delete session;
}

// The next action that asks the page for something, or a note it shows: the session's next() until
// then. The notes of every reply byte and of every exchange (five a block, which the page does not show)
// and the progress are passed inside the module, at the same time of the clock; the last progress
// reaches the page in the record, before the action that follows it. So a block costs the page four
// calls into the module, not eleven. The record stays valid until the next call into the session, as the
// action's bytes do.
EMSCRIPTEN_KEEPALIVE const ActionRecord *vpod_session_step(IapSession *session, double nowMs)
{
    std::int32_t progress = -1;
    for (;;) {
        const IapAction &action = session->next(std::int64_t(nowMs));
        if (action.kind == IapAction::Kind::Progress) {
            progress = action.value;
            continue;
        }
        if (action.kind == IapAction::Kind::Note &&
            (action.note == IapAction::Note::ReplyLooked || action.note == IapAction::Note::ReplyByte ||
             action.note == IapAction::Note::Exchange))
            continue;
        return &record(action, session, progress);
    }
}

// The blocks of the image, as the session announces them.
EMSCRIPTEN_KEEPALIVE std::int32_t vpod_session_blocks(const IapSession *session)
{
    return std::int32_t(std::min<std::int64_t>(session->blocks(), INT32_MAX));
}

EMSCRIPTEN_KEEPALIVE void vpod_session_received(IapSession *session, const std::uint8_t *data,
                                                std::size_t size)
{
    session->received(data, size);
}

EMSCRIPTEN_KEEPALIVE void vpod_session_line_lost(IapSession *session)
{
    session->lineLost();
}

EMSCRIPTEN_KEEPALIVE void vpod_session_handed_over(IapSession *session, int ok)
{
    session->handedOver(ok != 0);
}

// Also during the upload, when block and blocks tell where it is.
EMSCRIPTEN_KEEPALIVE const FailureRecord *vpod_session_failure(IapSession *session)
{
    const UploadFailure &failure = session->failure();
    g_failure.step = name(failure.step);
    g_failure.cause = name(failure.cause);
    g_failure.status = failure.status;
    g_failure.block = failure.block;
    g_failure.blocks = failure.blocks;
    g_failure.attempts = failure.attempts;
    g_failure.timeoutMs = failure.timeoutMs;
    g_failure.replySize = failure.replySize;
    g_failure.reply0 = failure.reply[0];
    g_failure.reply1 = failure.reply[1];
    g_failure.imageSize = double(failure.imageSize);
    return &g_failure;
}

// The words for the session's failure, as JSON: {"step", "reason", "nextStep", "details": [...]}, each
// text {"source", "args"}. Valid until the next call of this function.
EMSCRIPTEN_KEEPALIVE const char *vpod_session_failure_words(IapSession *session)
{
    UploadOutcome outcome;
    outcome.kind = UploadOutcome::Kind::DeviceFailed;
    outcome.failure = session->failure();
    // A browser does not tell the page which system it runs on: the advice holds on any.
    const FailureWords words = failureWords(outcome, WordsPlatform::Other);
    g_words = "{\"step\":";
    appendText(&g_words, words.step);
    g_words += ",\"reason\":";
    appendText(&g_words, words.reason);
    g_words += ",\"nextStep\":";
    appendText(&g_words, words.nextStep);
    g_words += ",\"details\":[";
    for (std::size_t i = 0; i < words.details.size(); ++i) {
        if (i > 0)
            g_words += ',';
        appendText(&g_words, words.details[i]);
    }
    g_words += "]}";
    return g_words.c_str();
}

} // extern "C"
