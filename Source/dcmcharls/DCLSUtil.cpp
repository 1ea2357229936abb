#include <dcmcharls/DCLSUtil.h>

OFLogger DCM_dcmcharlsLogger = OFLog::getLogger("dcmtk.dcmcharls");

OFCondition makeDCLSError(DCLS_ErrorCode code, const OFString& text)
{
    return OFCondition(DCLS_ModuleId, code, OF_error, text.c_str());
}
