#pragma once

#include "uploadoutcome.h"

#include <string>
#include <vector>

// The words for how a run ended, made once for every front end: plain C++ without a framework, so that
// the window, the command line and the web page (compiled to WebAssembly) say the same things. The
// composer picks texts and their values; each front end renders them in its user's language.

// The translation context of every text made here.
constexpr const char FailureWordsContext[] = "FailureWords";

// One text for a person: its English source, which is also the key of its translation, and the values
// (UTF-8) for its %1, %2...
struct WordsText
{
    const char *source = nullptr;
    std::vector<std::string> args;

    bool empty() const { return source == nullptr; }
};

struct FailureWords
{
    WordsText step;     // the step that stopped ("writing block 17 of 64"); empty after a success
    WordsText reason;   // what happened, in plain words; empty after a success
    WordsText nextStep; // one next step that fits the cause; may be empty
    // Facts for support: the time-out, the bytes that came, the attempts, the port's own words.
    std::vector<WordsText> details;
};

enum class WordsPlatform
{
    Linux,
    Windows,
    Other
};

constexpr WordsPlatform thisPlatform()
{
#if defined(__linux__)
    return WordsPlatform::Linux;
#elif defined(_WIN32)
    return WordsPlatform::Windows;
#else
    return WordsPlatform::Other;
#endif
}

// Who reads the words: the advice about a port that is not there names the command that lists ports
// only where there is a command line to type it into.
enum class WordsReader
{
    CommandLine,
    Window
};

// The words for OUTCOME; the advice about ports follows PLATFORM's habits.
FailureWords failureWords(const UploadOutcome &outcome, WordsPlatform platform = thisPlatform(),
                          WordsReader reader = WordsReader::CommandLine);

// TEXT (a translation, or the source) with %1, %2... replaced by ARGS in one pass: a value that holds
// "%1" itself stays as it is.
std::string fillArgs(const std::string &text, const std::vector<std::string> &args);
// The text in English.
std::string english(const WordsText &text);
// One line in English for the command line, logs and records: "STEP: REASON DETAIL DETAIL"; the
// next step is not part of it.
std::string englishSummary(const FailureWords &words);

// Every source text the composer can produce, on any platform: each needs its translation.
const std::vector<const char *> &failureWordsSources();
