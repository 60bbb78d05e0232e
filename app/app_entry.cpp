// The app module's entry. Until start-up exists it shows an empty view.
#include <QPalette>
#include <QWidget>

#include "toolkit/app_module.h"

extern "C" __attribute__((visibility("default"))) int velmora_app_main(velmora::toolkit::AppModuleContext* context) {
    if (!context || context->version != velmora::toolkit::kAppModuleVersion || !context->view) {
        return 1;
    }
    QPalette palette = context->view->palette();
    palette.setColor(QPalette::Window, QColor(0xf4, 0xf5, 0xf7));
    context->view->setPalette(palette);
    context->view->update();
    return 0;
}
