#include "picture/picture_coders.h"

namespace mpeg1enc {

PictureCoders PictureCodersFor(CodingProfile profile) {
    PictureCoders c;
    if (profile == CodingProfile::kEnhanced) {
        c.codeP = CodePPictureEnhanced;
        c.codeB = CodeBPictureEnhanced;
    }
    return c;
}

}  // namespace mpeg1enc
