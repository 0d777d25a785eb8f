#include "phaselabel.h"

#include <QCoreApplication>

namespace {

QString translated(const char *text)
{
    return QCoreApplication::translate("MainWindow", text);
}

} // namespace

PhaseLabel::PhaseLabel(QWidget *window) : QLabel(window)
{
    setObjectName(QStringLiteral("phase_label"));
    setTextFormat(Qt::PlainText);
    // Under the progress bar and as wide, below the buttons: room that the window leaves free.
    setGeometry(80, 162, 321, 21);
    setAccessibleDescription(translated("What the update is doing"));
    raise();
}

QString PhaseLabel::text(const UploadPhase &phase)
{
    switch (phase.step) {
    case UploadPhase::Step::WaitingForDevice:
        return translated("Waiting for the flight controller...");
    case UploadPhase::Step::PortFound:
        return translated("Flight controller found on %1").arg(phase.port);
    case UploadPhase::Step::Erasing:
        return translated("Erasing the flash (up to 20 seconds)...");
    case UploadPhase::Step::Writing:
        // The block under way, as the web page counts them; the last stays shown until the start.
        return translated("Writing block %1 of %2...")
            .arg(qMin(phase.blocksWritten + 1, phase.blocks))
            .arg(phase.blocks);
    case UploadPhase::Step::StartingApp:
        return translated("Starting the new firmware...");
    }
    return QString();
}

QString PhaseLabel::outcomeText(bool success)
{
    return success ? translated("Done.") : translated("Failed.");
}

void PhaseLabel::showPhase(const UploadPhase &phase)
{
    showText(text(phase));
}

void PhaseLabel::showOutcome(bool success)
{
    showText(outcomeText(success));
}

void PhaseLabel::showLine(const QString &text)
{
    showText(text);
}

void PhaseLabel::clearPhase()
{
    showText(QString());
}

void PhaseLabel::showText(const QString &text)
{
    // A long port name is shortened in the middle to fit; the whole text stays in the tip and is what
    // a screen reader reads (setting the name tells it of the change).
    const QString shown = fontMetrics().elidedText(text, Qt::ElideMiddle, contentsRect().width());
    setToolTip(shown == text ? QString() : text);
    setAccessibleName(text);
    setText(shown);
}
