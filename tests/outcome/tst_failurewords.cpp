/*
 * Checks the words that tell a user how an upload ended. Small builders make UploadOutcome values
 * for device, port and file failures; failureWords() turns each into a step, a reason, a next step
 * and details, which the tests look at as templates, in English and in Chinese. Two tests go
 * through failureWordsSources(), the list of texts the composer may say, and hold it against what
 * is really said and against the translations. The others pin whole sentences or telling fragments
 * for chosen outcomes, so a change of wording has to be made here as well.
 */
#include "failuretext.h"
#include "failurewords.h"
#include "porttexts.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTranslator>
#include <QtTest>

#include <functional>

namespace {

using Step = UploadFailure::Step;
using Cause = UploadFailure::Cause;

// The defaults depend on the arguments: only a Block step gets a block number, 17 of 64, and only
// Erase gets the long limit of 20000 ms. Expected sentences such as "writing block 17 of 64" and
// "No reply came within 20 s" rest on these values.
UploadOutcome deviceFailure(Step step, Cause cause, std::function<void(UploadFailure &)> more = {})
{
    UploadOutcome o;
    o.kind = UploadOutcome::Kind::DeviceFailed;
    o.portTaken = true;
    o.port.path = "/dev/ttyACM0";
    o.failure.step = step;
    o.failure.cause = cause;
    o.failure.status = cause == Cause::WrongReply ? -5 : -138;
    o.failure.block = step == Step::Block ? 17 : 0;
    o.failure.blocks = 64;
    o.failure.imageSize = 8192;
    o.failure.timeoutMs = step == Step::Erase ? 20000 : 1000;
    // Runs last so that a caller can override the defaults set above, as the cases with timeoutMs
    // = 1500 do. An empty std::function throws when it is called, hence the check.
    if (more)
        more(o.failure);
    return o;
}

UploadOutcome portFailure(PortOpenProblem::Kind kind, const std::string &path,
                          const std::string &holders = {})
{
    UploadOutcome o;
    o.kind = UploadOutcome::Kind::PortUnusable;
    o.portTaken = true;
    o.port.path = path;
    o.portProblem.kind = kind;
    o.portProblem.systemError = "the system's words";
    o.portProblem.holders = holders;
    return o;
}

UploadOutcome fileFailure(FirmwareFileProblem::Kind kind)
{
    UploadOutcome o;
    o.kind = UploadOutcome::Kind::FileUnusable;
    o.firmware = "fw.firmware";
    o.file.kind = kind;
    o.file.systemError = "Input/output error";
    o.file.size = 5;
    return o;
}

// Every kind of ending, on every platform's habits: what the composer can be asked.
QList<QPair<UploadOutcome, WordsPlatform>> everyEnding()
{
    // The list comes to 100 outcomes: 1 aborted wait, 25 pairs of step and cause told twice, 4
    // port paths with 5 kinds told twice, and 9 file problems. With 3 platforms that makes 300
    // pairs. A new step, cause or kind has to be added to these loops by hand, or its texts, once
    // listed, show up as unsaid in everyEndingIsTold().
    QList<UploadOutcome> outcomes;
    UploadOutcome aborted;
    outcomes << aborted;
    for (Step step : {Step::ClearFlag, Step::Erase, Step::Announce, Step::Block, Step::Jump}) {
        for (Cause cause :
             {Cause::NoReply, Cause::WrongReply, Cause::OutOfStep, Cause::LinkLost, Cause::NotHandedOver}) {
            outcomes << deviceFailure(step, cause);
            // The second telling of the pair fills the optional facts, so that texts about
            // attempts, reply bytes or the port's error get their chance as well. 1500 ms is no
            // whole number of seconds and leads to the wording in milliseconds.
            outcomes << deviceFailure(step, cause, [](UploadFailure &f) {
                f.attempts = 6;
                f.timeoutMs = 1500;
                f.reply = {0x12, 0x11};
                f.replySize = 2;
                f.block = 1;
                f.jumpMayHaveLeft = true;
            });
            outcomes.last().linkError = "Input/output error";
        }
    }
    // A full device path, a bare name, a path outside /dev and a Windows name, since the advice
    // can depend on the form of the name: nextStepFitsTheCause() expects a bare ttyACM7 to be
    // spoken of as /dev/ttyACM7.
    for (const char *path : {"/dev/ttyACM0", "ttyACM0", "/tmp/fc", "COM5"}) {
        for (auto kind : {PortOpenProblem::Kind::NotFound, PortOpenProblem::Kind::PermissionDenied,
                          PortOpenProblem::Kind::Busy, PortOpenProblem::Kind::NotSerialPort,
                          PortOpenProblem::Kind::Other}) {
            outcomes << portFailure(kind, path);
            outcomes << portFailure(kind, path, "minicom (pid 42)");
        }
    }
    using F = FirmwareFileProblem::Kind;
    for (F kind : {F::NoName, F::Missing, F::Folder, F::NotRegular, F::NotReadable, F::CannotOpen,
                   F::CannotRead, F::TooLarge, F::Empty})
        outcomes << fileFailure(kind);

    QList<QPair<UploadOutcome, WordsPlatform>> all;
    for (const UploadOutcome &o : outcomes)
        for (WordsPlatform platform : {WordsPlatform::Linux, WordsPlatform::Windows, WordsPlatform::Other})
            all.append({o, platform});
    return all;
}

QList<const WordsText *> textsOf(const FailureWords &words)
{
    // The pointers lead into the caller's FailureWords, so that object has to outlive the list and
    // keep its details unchanged. Empty texts are handed on too; the caller skips them.
    QList<const WordsText *> texts{&words.step, &words.reason, &words.nextStep};
    for (const WordsText &detail : words.details)
        texts << &detail;
    return texts;
}

QSet<QString> placeholders(const QString &text)
{
    // A set, so a placeholder that a text repeats counts once: "%1 and %1" gives one entry and
    // needs one argument. The pattern takes a single digit, so "%10" would be read as %1.
    QSet<QString> found;
    auto it = QRegularExpression(QStringLiteral("%\\d")).globalMatch(text);
    while (it.hasNext())
        found << it.next().captured();
    return found;
}

std::string nextStepOf(const UploadOutcome &outcome, WordsPlatform platform = WordsPlatform::Linux)
{
    return english(failureWords(outcome, platform).nextStep);
}

} // namespace

class TestFailureWords : public QObject
{
    Q_OBJECT
private slots:
    void everyEndingIsTold();
    void everyTextIsTranslated();
    void windowAdviceNamesNoCommand();
    void nextStepFitsTheCause();
    void factsGoApartFromTheReason();
    void valuesArePutInOnce();
};

void TestFailureWords::everyEndingIsTold()
{
    // The two sets are compared both ways: a text that is said has to be in known, and a text in
    // known has to be said by at least one ending. The first check runs inside the loop, the
    // second needs the whole loop behind it.
    QSet<QString> known;
    for (const char *source : failureWordsSources())
        known << QString::fromUtf8(source);
    QSet<QString> produced;
    for (const auto &[outcome, platform] : everyEnding()) {
        const FailureWords words = failureWords(outcome, platform);
        QVERIFY(!words.reason.empty());
        // Only the cancelled wait needs no next step: nothing happened to the drone.
        QCOMPARE(words.nextStep.empty(), outcome.kind == UploadOutcome::Kind::Aborted);
        for (const WordsText *text : textsOf(words)) {
            if (text->empty())
                continue;
            const QString source = QString::fromUtf8(text->source);
            QVERIFY2(known.contains(source), qPrintable(source));
            produced << source;
            QCOMPARE(placeholders(source).size(), int(text->args.size()));
        }
    }
    // A text the composer lists but never says would be translated for nothing.
    const QSet<QString> unsaid = known - produced;
    QVERIFY2(unsaid.isEmpty(), qPrintable(unsaid.values().join(QLatin1Char('|'))));

    UploadOutcome success;
    success.kind = UploadOutcome::Kind::Succeeded;
    const FailureWords none = failureWords(success);
    QVERIFY(none.step.empty() && none.reason.empty() && none.nextStep.empty() && none.details.empty());
}

void TestFailureWords::everyTextIsTranslated()
{
    QTranslator window;
    QVERIFY(window.load(QStringLiteral(":/images/zh_CN.qm")));
    QJsonObject page;
#ifdef VPOD_PYTHON
    QTemporaryDir dir;
    const QString texts = dir.filePath(QStringLiteral("texts.js"));
    const QString source = QStringLiteral(VPOD_SOURCE_DIR);
    QProcess catalogue;
    catalogue.start(QStringLiteral(VPOD_PYTHON), {source + "/resources/catalogue.py", "page", texts,
                                                  "zh-CN=" + source + "/resources/translations/zh_CN.ts"});
    QVERIFY(catalogue.waitForFinished(30000));
    QVERIFY2(catalogue.exitCode() == 0, catalogue.readAllStandardError().constData());
    QFile made(texts);
    QVERIFY(made.open(QIODevice::ReadOnly));
    QByteArray js = made.readAll();
    // The script's output holds one object with other JavaScript around it. Cutting at the first
    // and last brace leaves plain JSON: "x={a};" becomes "{a};", and then, with 4 characters and
    // the last brace at 2, chop(1) leaves "{a}".
    js = js.mid(js.indexOf('{'));
    js.chop(js.size() - js.lastIndexOf('}') - 1);
    page = QJsonDocument::fromJson(js).object().value(QStringLiteral("zh-CN")).toObject();
    QVERIFY(!page.isEmpty());
#endif
    for (const char *source : failureWordsSources()) {
        const QString chinese = window.translate(FailureWordsContext, source);
        QVERIFY2(!chinese.isEmpty(), source);
        QVERIFY2(chinese != QString::fromUtf8(source), source);
        // Compared as sets, because Chinese may need the values in another order; a value that is
        // lost or made up still fails.
        QCOMPARE(placeholders(chinese), placeholders(QString::fromUtf8(source)));
#ifdef VPOD_PYTHON
        QCOMPARE(page.value(QString::fromUtf8(source)).toString(), chinese);
#endif
    }

    // The port's own words, which the window shows as values of the texts above.
    for (const char *source : porttexts::All) {
        const QString chinese = window.translate(PortTextsContext, source);
        QVERIFY2(!chinese.isEmpty() && chinese != QString::fromUtf8(source), source);
    }

    // Rendered in the window: the translation with its values, the port's words among them.
    QVERIFY(QCoreApplication::installTranslator(&window));
    // Here the value is itself a text with a translation: the wrapper and the port's word inside
    // it both have to come out in Chinese. The port's report is expected as the last detail.
    UploadOutcome removed = deviceFailure(Step::Block, Cause::LinkLost);
    removed.linkError = porttexts::Removed;
    const FailureWords removedWords = failureWords(removed);
    QCOMPARE(renderWords(removedWords.details.back()),
             QStringLiteral("端口报告：%1").arg(window.translate(PortTextsContext, porttexts::Removed)));
    const FailureWords words = failureWords(deviceFailure(Step::Block, Cause::NoReply));
    QCOMPARE(renderWords(words.step), QStringLiteral("写入第 17 块（共 64 块）"));
    QCOMPARE(joinSentences({renderWords(words.reason), renderWords(words.details.at(0))}),
             QStringLiteral("飞控停止了应答。在 1 秒内没有收到应答。"));
    // The same FailureWords object is now rendered without the translator and comes out in
    // English, so the language is chosen on rendering, not on composing. The joint follows it too:
    // a space between English sentences, none between Chinese ones.
    QCoreApplication::removeTranslator(&window);
    QCOMPARE(renderWords(words.step), QStringLiteral("writing block 17 of 64"));
    QCOMPARE(joinSentences({renderWords(words.reason), renderWords(words.details.at(0))}),
             QStringLiteral("The flight controller stopped answering. No reply came within 1 s."));
}

void TestFailureWords::windowAdviceNamesNoCommand()
{
    // A port the window took from the listing and could not open: its user has no command line.
    using Kind = PortOpenProblem::Kind;
    for (WordsPlatform platform : {WordsPlatform::Linux, WordsPlatform::Windows, WordsPlatform::Other}) {
        for (Kind kind :
             {Kind::NotFound, Kind::NotSerialPort, Kind::Busy, Kind::PermissionDenied, Kind::Other}) {
            const UploadOutcome outcome = portFailure(kind, "/dev/ttyACM0");
            const FailureWords window = failureWords(outcome, platform, WordsReader::Window);
            QVERIFY(!window.nextStep.empty());
            QVERIFY2(!english(window.nextStep).empty() &&
                         english(window.nextStep).find("--list-ports") == std::string::npos,
                     english(window.nextStep).c_str());
        }
    }
    // The command line keeps its pointer to --list-ports.
    const FailureWords console =
        failureWords(portFailure(Kind::NotFound, "/dev/ttyACM0"), WordsPlatform::Linux);
    QVERIFY(english(console.nextStep).find("vpod-upload --list-ports") != std::string::npos);
}

void TestFailureWords::nextStepFitsTheCause()
{
    // Two levels of advice: checkLink where the link itself is in doubt, after silence or a lost
    // line, and reconnect where bytes did arrive but the exchange went wrong.
    const std::string checkLink =
        "Check the USB cable and that all other power of the drone is off, reconnect "
        "the drone and upload again.";
    const std::string reconnect = "Reconnect the drone and upload again.";
    // Larger than the device takes: reconnecting will not help.
    QCOMPARE(nextStepOf(deviceFailure(Step::Announce, Cause::WrongReply,
                                      [](UploadFailure &f) {
                                          // 0x12 0x11 at this step is told as firmware that does
                                          // not fit, while the 0x55 0x55 of the next case is not.
                                          // Step and cause are the same in both, so the reply
                                          // bytes alone decide.
                                          f.reply = {0x12, 0x11};
                                          f.replySize = 2;
                                      })),
             std::string("Choose the firmware made for this flight controller."));
    // Stray bytes at the count are no refusal of the device's.
    QCOMPARE(nextStepOf(deviceFailure(Step::Announce, Cause::WrongReply,
                                      [](UploadFailure &f) {
                                          f.reply = {0x55, 0x55};
                                          f.replySize = 2;
                                      })),
             reconnect);
    QCOMPARE(nextStepOf(deviceFailure(Step::Erase, Cause::NoReply)), checkLink);
    QCOMPARE(nextStepOf(deviceFailure(Step::Block, Cause::LinkLost)), checkLink);
    QCOMPARE(nextStepOf(deviceFailure(Step::Block, Cause::OutOfStep)), reconnect);
    // A port taken away as the upload begins: on Linux, whatever takes ports is named.
    const UploadOutcome takenAway = deviceFailure(Step::ClearFlag, Cause::LinkLost);
    QVERIFY(nextStepOf(takenAway).find("ModemManager") != std::string::npos);
    QCOMPARE(nextStepOf(takenAway, WordsPlatform::Windows), checkLink);

    const std::string chooseAgain =
        "Nothing was sent to the flight controller. Choose the firmware file again.";
    QCOMPARE(nextStepOf(fileFailure(FirmwareFileProblem::Kind::Empty)), chooseAgain);
    QCOMPARE(nextStepOf(fileFailure(FirmwareFileProblem::Kind::Missing)), chooseAgain);

    // A busy port names what holds it; a permission problem gives the fix of the system.
    QCOMPARE(nextStepOf(portFailure(PortOpenProblem::Kind::Busy, "/dev/ttyACM0", "minicom (pid 42)")),
             std::string("Another program holds /dev/ttyACM0: minicom (pid 42). Close it and try again."));
    const std::string permission =
        nextStepOf(portFailure(PortOpenProblem::Kind::PermissionDenied, "/dev/ttyACM0"));
    for (const char *part :
         {"60-vpod-uploader.rules", "/lib/udev/rules.d", "`sudo usermod -aG dialout $USER`"})
        QVERIFY2(permission.find(part) != std::string::npos, part);
    QVERIFY(nextStepOf(portFailure(PortOpenProblem::Kind::Busy, "COM5"), WordsPlatform::Windows)
                .find("Device Manager") != std::string::npos);
    QVERIFY(nextStepOf(portFailure(PortOpenProblem::Kind::NotFound, "ttyACM7")).find("no /dev/ttyACM7") !=
            std::string::npos);
}

void TestFailureWords::factsGoApartFromTheReason()
{
    UploadOutcome refused = deviceFailure(Step::Block, Cause::WrongReply, [](UploadFailure &f) {
        f.reply = {0x12, 0x11};
        f.replySize = 2;
        f.attempts = 6;
    });
    // linkError is set here too, yet the expected summary has no word of it: for a wrong reply the
    // bytes are told, and only the lost line below quotes the port.
    refused.linkError = "Input/output error";
    FailureWords words = failureWords(refused);
    QCOMPARE(english(words.reason), std::string("The flight controller gave an unexpected answer."));
    QCOMPARE(
        englishSummary(words),
        std::string("writing block 17 of 64: The flight controller gave an unexpected answer. It answered "
                    "0x12 0x11 instead of the acknowledgement 0x12 0x10. 6 attempts were made."));

    // The port's own words come with a lost line; retries against a line that is gone say nothing.
    UploadOutcome lost =
        deviceFailure(Step::Block, Cause::LinkLost, [](UploadFailure &f) { f.attempts = 3; });
    lost.linkError = "Input/output error";
    QCOMPARE(englishSummary(failureWords(lost)),
             std::string(
                 "writing block 17 of 64: The connection to the flight controller was lost. The port said: "
                 "Input/output error"));
    QCOMPARE(englishSummary(failureWords(deviceFailure(Step::Erase, Cause::NoReply))),
             std::string(
                 "erasing the flash: The flight controller stopped answering. No reply came within 20 s."));
    QCOMPARE(
        englishSummary(failureWords(
            deviceFailure(Step::ClearFlag, Cause::NoReply, [](UploadFailure &f) { f.timeoutMs = 1500; }))),
        std::string("clearing the boot flag: The flight controller does not answer. No reply came within "
                    "1500 ms."));
}

void TestFailureWords::valuesArePutInOnce()
{
    // A file named "%2.firmware" stays as it is named.
    QCOMPARE(fillArgs("The firmware file %1 cannot be read: %2", {"%2.firmware", "gone"}),
             std::string("The firmware file %2.firmware cannot be read: gone"));
    // A percent sign without a digit is ordinary text, and %3 has no argument in a list of one, so
    // both stay as they are.
    QCOMPARE(fillArgs("100% of %1, %3", {"x"}), std::string("100% of x, %3"));
}

// This macro makes a QCoreApplication, which installTranslator() and QProcess need, and asks for
// no display. The .moc include after it is needed because the Q_OBJECT class is declared in a
// source file.
QTEST_GUILESS_MAIN(TestFailureWords)
#include "tst_failurewords.moc"
