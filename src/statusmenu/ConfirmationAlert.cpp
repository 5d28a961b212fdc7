/*
 * Turns an AlertRequest into a modal QMessageBox and the clicked button back into a number,
 * matching buttons by their position in the request.
 */
#include "statusmenu/ConfirmationAlert.h"

#include "statusmenu/MenuImages.h"

#include <QList>
#include <QMessageBox>
#include <QPushButton>

namespace qv {

int runMessageBoxAlert(const AlertRequest& request)
{
    QMessageBox box;
    box.setWindowTitle(QStringLiteral("Quorvandel"));
    box.setText(request.messageText);
    const QIcon icon = menuImageNamed(request.iconName);
    if (!icon.isNull()) {
        box.setIconPixmap(icon.pixmap(64, 64));
    }
    QList<QPushButton*> buttons;
    for (qsizetype i = 0; i < request.buttons.size(); ++i) {
        const bool isLast = i == request.buttons.size() - 1;
        buttons.append(box.addButton(
            request.buttons.at(i), isLast && i > 0 ? QMessageBox::RejectRole : QMessageBox::AcceptRole));
    }
    // An index outside the list, such as -1, leaves the choice of the default button to Qt.
    if (request.returnKeyButton >= 0 && request.returnKeyButton < buttons.size()) {
        box.setDefaultButton(buttons.at(request.returnKeyButton));
    }
    if (buttons.size() > 1) {
        box.setEscapeButton(buttons.last());
    }
    box.exec();
    const auto index = buttons.indexOf(qobject_cast<QPushButton*>(box.clickedButton()));
    // The second of two buttons has index 1 and gives 1001; indexOf answers -1 when no button of
    // the list was clicked.
    return index < 0 ? 0 : kAlertFirstButtonReturn + static_cast<int>(index);
}

} // namespace qv
