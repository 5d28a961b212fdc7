#pragma once

#include <QString>
#include <QStringList>

#include <functional>

// A modal question with buttons. The status menu asks through an AlertRunner
// so that tests answer it without a modal loop.
namespace qv {

// What runModal answers for the first button; the second is one more, and so on.
inline constexpr int kAlertFirstButtonReturn = 1000;

struct AlertRequest
{
    QString iconName; // a named image, may be absent
    QString messageText;
    QStringList buttons; // in the order added
    int returnKeyButton = 0; // index of the button that answers Return
};

// Shows the alert and answers kAlertFirstButtonReturn + the index of the
// button chosen, or 0 when it was closed without one.
using AlertRunner = std::function<int(const AlertRequest& request)>;

// The real one: a QMessageBox, run modally on the main thread. Escape answers
// a button titled like the Return button's when that is the last one.
int runMessageBoxAlert(const AlertRequest& request);

} // namespace qv
