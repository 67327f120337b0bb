// Icon resources: ":/icons/<n>.svg", drawn by QSvgRenderer at whatever size is asked.
#include "platform/Dialog.h"

#include "platform/DialogImpl.h"

#include <QApplication>
#include <QFile>
#include <QIconEngine>
#include <QPainter>
#include <QPixmap>
#include <QStyle>
#include <QStyleOption>
#include <QSvgRenderer>

#include <map>
#include <memory>

namespace {

QString IconPath(int n) {
    return QStringLiteral(":/icons/%1.svg").arg(n);
}

// Draws from the SVG each time a pixmap is asked for, so a larger size is rendered anew and not
// stretched. Clones share the one renderer.
class CSvgIconEngine : public QIconEngine {
public:
    explicit CSvgIconEngine(std::shared_ptr<QSvgRenderer> r) : m_renderer(std::move(r)) {}

    void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode,
               QIcon::State state) override {
        painter->drawPixmap(rect, pixmap(rect.size(), mode, state));
    }

    QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
        QPixmap pm(size);
        pm.fill(Qt::transparent);
        // An empty size makes a null pixmap, which a QPainter cannot begin on.
        if (size.isEmpty())
            return pm;
        {
            // The braces end the painter before the pixmap is handed on.
            QPainter p(&pm);
            p.setRenderHint(QPainter::Antialiasing);
            m_renderer->render(&p, Fitted(size));
        }
        if (mode == QIcon::Disabled && qApp) {
            QStyleOption opt;
            return QApplication::style()->generatedIconPixmap(QIcon::Disabled, pm, &opt);
        }
        return pm;
    }

    QIconEngine* clone() const override { return new CSvgIconEngine(m_renderer); }

private:
    // The picture keeps its aspect ratio, centred in the space given.
    QRectF Fitted(const QSize& size) const {
        QSizeF d = m_renderer->defaultSize();
        // An SVG without a size of its own has no ratio to keep and fills the space.
        if (d.isEmpty())
            return QRectF(QPointF(0, 0), size);
        // For example, a 100x50 picture in 32x32 becomes 32x16, placed at x 0 and y 8.
        d.scale(size, Qt::KeepAspectRatio);
        return QRectF((size.width() - d.width()) / 2.0, (size.height() - d.height()) / 2.0,
                      d.width(), d.height());
    }

    std::shared_ptr<QSvgRenderer> m_renderer;
};

} // namespace

QIcon IconResource(HICON hIcon) {
    static std::map<HICON, QIcon> cache;
    if (hIcon <= 0)
        return {};
    auto it = cache.find(hIcon);
    if (it != cache.end())
        return it->second;
    QIcon icon;
    if (QFile::exists(IconPath(hIcon))) {
        auto r = std::make_shared<QSvgRenderer>(IconPath(hIcon));
        if (r->isValid())
            icon = QIcon(new CSvgIconEngine(r));
    }
    // A null icon is stored too, so a missing or invalid file is looked for once per number.
    cache.emplace(hIcon, icon);
    return icon;
}

// The handle is the resource number itself, and 0 stands for no icon. Whether the file is a valid
// SVG is first checked in IconResource.
HICON AfxLoadIcon(int nResource) {
    return nResource > 0 && QFile::exists(IconPath(nResource)) ? nResource : 0;
}
