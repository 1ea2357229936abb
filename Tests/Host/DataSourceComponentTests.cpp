/*
 * Checks that DataSourceComponent keeps every added source record in order, exact duplicates
 * included. It also checks that the records, with their nested Properties, survive a
 * DataComponentList configuration and configure round trip.
 */
#include <Host/Core/Properties.h>
#include <Host/Lib/DataComponent.h>
#include <Host/Lib/DataSourceComponent.h>

#include <gtest/gtest.h>

using namespace Tessaron;

TEST(DataSourceComponent, RecordsAccumulateInOrderAndRoundTrip)
{
	Properties configuration("DicomIOAlgorithmFolder");
	configuration.setParam("reconstructVolume", true, true);
	configuration.addSubProperties("Tags")->setParam("PatientName", std::string("Doe^J"));

	auto component = std::make_unique<DataSourceComponent>();
	*component += {"file:///data/ct%20scan?series=1.2.3", "DICOM.DicomIOAlgorithmFolder", configuration, 0, {}};
	*component += {"pacs://PACS@host:104?study=1.2&series=", "DICOM.DicomIOAlgorithmFile", Properties(), 3, {"a", "b"}};
	*component += {"file:///data/ct%20scan?series=1.2.3", "DICOM.DicomIOAlgorithmFolder", configuration, 0, {}};

	ASSERT_EQ(component->sources().size(), 3u);    // never merged
	EXPECT_EQ(component->sources()[1].flags, 3);
	// The first and third records were built from identical fields, so they compare equal.
	EXPECT_EQ(component->sources()[0], component->sources()[2]);

	DataComponentList list;
	auto const* original = list.add(std::move(component));
	Properties stored;
	list.configuration(&stored);
	DataComponentList restored;
	restored.configure(&stored);

	auto const* back = restored.get<DataSourceComponent>();
	ASSERT_NE(back, nullptr);
	EXPECT_EQ(back->sources(), original->sources());
	EXPECT_EQ(back->sources()[0].configuration.name(), "DicomIOAlgorithmFolder");
	// The configuration's name and its nested "Tags" block must survive persistence.
	ASSERT_NE(back->sources()[0].configuration.subProperties("Tags"), nullptr);
}
