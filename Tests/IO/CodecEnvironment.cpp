// Every test of this suite decodes and encodes with the codecs the plug-in registers at start-up.

#include <Dicom/DicomPlugin.h>

#include <gtest/gtest.h>

namespace
{
	class CodecEnvironment : public testing::Environment
	{
	public:
		void SetUp() override { Tessaron::Dicom::registerCodecs(); }
	};
	testing::Environment* const codecEnvironment = testing::AddGlobalTestEnvironment(new CodecEnvironment);
}
