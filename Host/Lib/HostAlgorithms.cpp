/*
 * Adds the host's built-in algorithm factories to the registry. Each factory is skipped when its
 * algorithm identifier already has a descriptor, so repeated calls add no duplicates.
 */
#include <Host/Lib/HostAlgorithms.h>

#include <Host/Lib/AlgorithmFactory.h>
#include <Host/Lib/LabelToMeshAlgorithm.h>
#include <Host/Lib/VideoStreamIoFileAlgorithm.h>

namespace Tessaron
{
	void registerHostAlgorithms()
	{
		auto& registry = FactoryRegistry::get();
		if (!registry.algorithmDescriptor("Seg.LabelToMesh"))
			registry.addAlgorithmFactory(std::make_unique<SegAlgorithmFactory>());
		if (!registry.algorithmDescriptor("Stream.VideoStreamIoFile"))
			registry.addAlgorithmFactory(std::make_unique<StreamAlgorithmFactory>());
	}
}
