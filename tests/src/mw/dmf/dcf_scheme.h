// The application's four DCF folder-naming schemes, configured as its boot options choose them: kind 0
// for root types 0, 1 and 2 with one suffix and prefix (type 1) or three (type 3), kind 0 for the
// all-media root type (type 2), and the configurable kind with a date placeholder prefix (roadx).
#pragma once

#include <cstdint>

#include "src/mw/dmf/dcf_v2/dcf.h"
#include "src/mw/dmf/dmf.h"

enum dcf_scheme { DCF_TYPE1, DCF_TYPE2, DCF_TYPE3, DCF_ROADX };

inline void dcf_configure(dcf_scheme s) {
  static const uintptr_t k_media[5] = {0, reinterpret_cast<uintptr_t>(u"DCIM"), reinterpret_cast<uintptr_t>(u"MEDIA"),
                                       reinterpret_cast<uintptr_t>(u"FILE"), reinterpret_cast<uintptr_t>(u"SMALL")};
  static dcf_root_param_t media, kinds[3], roadx;
  for (int i = 0; i < 5; i++) media.w[i] = k_media[i];
  switch (s) {
    case DCF_TYPE1:
      for (int t = 0; t < 3; t++) QMP_config_dmf(0, t, &media);
      break;
    case DCF_TYPE2: QMP_config_dmf(0, 3, &media); break;
    case DCF_TYPE3: {
      static const char16_t* const suffix[3] = {u"IMAGE", u"SOUND", u"VIDEO"};
      static const char16_t* const prefix[3] = {u"QUVI", u"QUVS", u"QUVV"};
      for (int t = 0; t < 3; t++) {
        kinds[t] = media;
        kinds[t].w[2] = reinterpret_cast<uintptr_t>(suffix[t]);
        kinds[t].w[3] = reinterpret_cast<uintptr_t>(prefix[t]);
        QMP_config_dmf(0, t, &kinds[t]);
      }
      break;
    }
    case DCF_ROADX:
      roadx.w[0] = reinterpret_cast<uintptr_t>(u"DCIM");
      roadx.w[1] = reinterpret_cast<uintptr_t>(u"MEDIA");
      roadx.w[2] = reinterpret_cast<uintptr_t>(u"MMDDHHMM_");
      roadx.w[3] = reinterpret_cast<uintptr_t>(u"SMALL");
      roadx.w[4] = 3;
      roadx.w[5] = 4;
      QMP_config_dmf(2, 3, &roadx);
      break;
  }
}
