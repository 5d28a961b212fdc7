#include "statusmenu/MenuImages.h"

#include <QFile>
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

#include <memory>

// The artwork lives in a static library: make sure its resources are linked in.
static void initMenuResources()
{
    Q_INIT_RESOURCE(menu);
}

namespace qv {

namespace {

QString resourcePath(const QString& name)
{
    return QStringLiteral(":/images/") + name;
}

// Renders one SVG resource at whatever size is asked, keeping its aspect ratio.
class SvgResourceIconEngine final : public QIconEngine
{
public:
    explicit SvgResourceIconEngine(QString path)
        : m_path(std::move(path))
        , m_renderer(std::make_shared<QSvgRenderer>(m_path))
    { }

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State) override
    {
        if (!m_renderer->isValid()) {
            return;
        }
        QSizeF size = m_renderer->defaultSize();
        size.scale(rect.size(), Qt::KeepAspectRatio);
        const QRectF target(rect.x() + (rect.width() - size.width()) / 2.0,
            rect.y() + (rect.height() - size.height()) / 2.0, size.width(), size.height());
        if (mode == QIcon::Disabled) {
            painter->save();
            painter->setOpacity(0.45);
            m_renderer->render(painter, target);
            painter->restore();
            return;
        }
        m_renderer->render(painter, target);
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override
    {
        QPixmap result(size);
        result.fill(Qt::transparent);
        QPainter painter(&result);
        painter.setRenderHint(QPainter::Antialiasing);
        paint(&painter, QRect(QPoint(0, 0), size), mode, state);
        return result;
    }

    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        return {QSize(16, 16), QSize(22, 22), QSize(24, 24), QSize(32, 32), QSize(48, 48), QSize(64, 64)};
    }

    QIconEngine* clone() const override { return new SvgResourceIconEngine(*this); }
    QString key() const override { return QStringLiteral("qv-svg-resource"); }
    QString iconName() override { return QString(); }
    bool isNull() override { return !m_renderer->isValid(); }

private:
    QString m_path;
    std::shared_ptr<QSvgRenderer> m_renderer;
};

} // namespace

bool hasMenuImage(const QString& name)
{
    static const bool initialized = [] {
        initMenuResources();
        return true;
    }();
    Q_UNUSED(initialized);
    return !name.isEmpty() && QFile::exists(resourcePath(name));
}

QIcon menuImageNamed(const QString& name)
{
    if (!hasMenuImage(name)) {
        return QIcon();
    }
    return QIcon(new SvgResourceIconEngine(resourcePath(name)));
}

} // namespace qv
