#pragma once

#include <QColor>
#include <QWidget>

#include <optional>

class QAction;
class QLabel;

// The next-meeting item's view: the meeting's name over when it starts. It
// paints the selection colour only when `highlights` is set and its item is
// the menu's active one, else its `backgroundColor` when set, else nothing, so
// the menu's own background shows through.
namespace qv {

class QMenuView : public QWidget
{
public:
    explicit QMenuView(QWidget* parent = nullptr);

    bool highlights() const { return m_highlights; }
    void setHighlights(bool highlights);

    const std::optional<QColor>& backgroundColor() const { return m_backgroundColor; }
    void setBackgroundColor(std::optional<QColor> color);

    // The menu item showing this view (not owned).
    void setEnclosingMenuItem(QAction* item) { m_enclosingMenuItem = item; }
    QAction* enclosingMenuItem() const { return m_enclosingMenuItem; }
    bool isEnclosingItemHighlighted() const;

    QLabel* nameField() const { return m_nameField; }
    QLabel* timeField() const { return m_timeField; }

    // What drawRect paints, if anything, with the view's current state.
    std::optional<QColor> fillColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool m_highlights = false;
    std::optional<QColor> m_backgroundColor;
    QAction* m_enclosingMenuItem = nullptr;
    QLabel* m_nameField;
    QLabel* m_timeField;
};

} // namespace qv
