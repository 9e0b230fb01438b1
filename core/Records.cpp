#include "core/Records.h"

namespace zv {

PcInfoModel& PcInfoModel::sharedPcInfoModel() {
    static PcInfoModel* shared = new PcInfoModel();  // magic statics give the once-only guard
    return *shared;
}

}  // namespace zv
