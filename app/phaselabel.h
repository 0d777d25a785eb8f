#pragma once

#include "uploadphase.h"

#include <QLabel>

// Says what a run is doing now, in the user's language: waiting for the flight controller, found on a
// port, erasing, blocks written, starting the new firmware, then done or failed. It sits under the
// buttons, beside the status bar: the status bar's texts stay as they are, and beside the longest of
// them there is no room left in the bar itself.
class PhaseLabel : public QLabel
{
public:
    explicit PhaseLabel(QWidget *window);

    void showPhase(const UploadPhase &phase);
    void showOutcome(bool success);
    void clearPhase();
    // A line of the window's own making: a phase with more to it (the time waited or left), or how a
    // run ended in one line.
    void showLine(const QString &text);

    // The text for a phase, through the window's translation.
    static QString text(const UploadPhase &phase);
    static QString outcomeText(bool success);

private:
    void showText(const QString &text);
};
