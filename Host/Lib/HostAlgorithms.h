#pragma once

namespace Tessaron
{
	/// Adds the host's own algorithm factories to the `FactoryRegistry`: "Seg" (with
	/// "Seg.LabelToMesh") and "Stream" (with "Stream.VideoStreamIoFile"), each only when no
	/// factory offers its algorithm yet, so calling it again is harmless. Call it on the host
	/// thread (the App at start-up, tests before they need the algorithms); `FactoryRegistry::clear`
	/// removes them like every other factory.
	void registerHostAlgorithms();
}
