/*
 * Builds an error condition of this module from a code and a text.
 */
#include <dcmcharls/DCLSUtil.h>

OFCondition makeDCLSError(DCLS_ErrorCode code, const OFString& text)
{
    return OFCondition(DCLS_ModuleId, code, OF_error, text.c_str());
}
