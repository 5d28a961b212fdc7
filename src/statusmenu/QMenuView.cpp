#include "statusmenu/QMenuView.h"

#include <QLabel>
#include <QMenu>
#include <QPaintEvent>
#include <QPainter>
#include <QVBoxLayout>

namespace qv {

QMenuView::QMenuView(QWidget* parent)
    : QWidget(parent)
    , m_nameField(new QLabel(this))
    , m_timeField(new QLabel(this))
{
    setObjectName(QStringLiteral("nextMeetingMenuView"));
    m_nameField->setObjectName(QStringLiteral("nextMeetingNameMenuField"));
    m_timeField->setObjectName(QStringLiteral("nextMeetingTimeMenuField"));
    QFont nameFont = m_nameField->font();
    nameFont.setBold(true);
    m_nameField->setFont(nameFont);
    QFont timeFont = m_timeField->font();
    timeFont.setPointSizeF(timeFont.pointSizeF() * 0.9);
    m_timeField->setFont(timeFont);
    m_timeField->setForegroundRole(QPalette::PlaceholderText);
    m_nameField->setMinimumWidth(180);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(28, 4, 16, 4);
    layout->setSpacing(1);
    layout->addWidget(m_nameField);
    layout->addWidget(m_timeField);
}

void QMenuView::setHighlights(bool highlights)
{
    m_highlights = highlights;
    update();
}

void QMenuView::setBackgroundColor(std::optional<QColor> color)
{
    m_backgroundColor = std::move(color);
    update();
}

bool QMenuView::isEnclosingItemHighlighted() const
{
    const auto* menu = qobject_cast<const QMenu*>(parentWidget());
    return m_enclosingMenuItem && menu && menu->activeAction() == m_enclosingMenuItem;
}

std::optional<QColor> QMenuView::fillColor() const
{
    if (m_highlights && isEnclosingItemHighlighted()) {
        return palette().color(QPalette::Active, QPalette::Highlight);
    }
    return m_backgroundColor;
}

void QMenuView::paintEvent(QPaintEvent* event)
{
    if (const auto color = fillColor()) {
        QPainter painter(this);
        painter.fillRect(event->rect(), *color);
    }
}

} // namespace qv
