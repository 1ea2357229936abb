#pragma once

#include <Host/Core/Types.h>
#include <Host/Lib/DataComponent.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Tessaron
{
	class PointCloud;
	class Properties;
}

namespace Tessaron::Dicom
{
	/// Turns a host point cloud into one RT structure (one region of interest of an RT Structure
	/// Set): the cloud holds the points of all contours one after the other, and this component
	/// says which run of points forms which contour, plus colour, frame of reference and how the
	/// structure was generated.
	///
	/// The component keeps no reference to its point cloud and checks nothing when filled; only
	/// `Contour::extractPoints` checks a run against the cloud. Persisted under
	/// "RTStructureDataComponent" (no "Dicom::" prefix). A plain value; not thread-safe.
	class RTStructureDataComponent : public DataComponent<RTStructureDataComponent>
	{
	public:
		/// One contour: a run of the point cloud's points and its geometric type.
		struct Contour
		{
			/// Contour Geometric Type (3006,0042). Other values are kept as read, never rejected.
			enum GeometricType : std::int32_t
			{
				POINT = 0,
				OPEN_PLANAR = 1,
				CLOSED_PLANAR = 2,
				OPEN_NONPLANAR = 3
			};

			std::uint64_t startIndex = 0;    ///< first point in the cloud's point list
			std::uint64_t length = 0;        ///< number of points
			GeometricType type = POINT;

			/// The points startIndex .. startIndex + length - 1 of the cloud. A run that does not
			/// lie within the cloud gives an empty list and an Error message in "DICOM"; never throws.
			std::vector<Vector3d> extractPoints(PointCloud const& pointCloud) const;

			bool operator==(Contour const& other) const;
			bool operator!=(Contour const& other) const { return !(*this == other); }
		};

		/// No contours, black, no frame of reference, algorithm 0.
		RTStructureDataComponent();
		RTStructureDataComponent(RTStructureDataComponent const& other);
		RTStructureDataComponent& operator=(RTStructureDataComponent const& other);
		~RTStructureDataComponent() override;

		/// "RTStructureDataComponent".
		std::string id() const override;

		/// Null changes nothing. Otherwise the contour list is emptied; without a "contours" block
		/// nothing else is read. Each "contours" sub-block, in stored order and whatever its name,
		/// becomes a contour (missing keys stay 0, nothing validated); then "color",
		/// "referencedFrameOfReferenceUID", "generationAlgorithm", "roiNumber", "interpretedType"
		/// and "observationLabel" replace their fields when present (stores written before the last
		/// three existed load as before, without a kept ROI Number).
		void configure(Properties const* properties) override;
		/// Null writes nothing. Writes "contours" (always, also when empty) with one sub-block "0",
		/// "1", ... per contour holding "startIndex", "length", "type"; then "color",
		/// "referencedFrameOfReferenceUID", "generationAlgorithm"; then "roiNumber" when one is kept
		/// and "interpretedType" and "observationLabel" when not empty.
		void configuration(Properties* properties) const override;

		/// Contours pairwise equal in order, same UID, colour components exactly equal (no
		/// tolerance, so NaN never compares equal), same algorithm, ROI Number, interpreted type and
		/// observation label. The Configurable part is ignored.
		bool operator==(RTStructureDataComponent const& other) const;
		bool operator!=(RTStructureDataComponent const& other) const { return !(*this == other); }

		/// In point order. Runs need not be contiguous or sorted.
		std::vector<Contour> contours;
		/// Red, green, blue; the readers put each in [0, 1] but nothing enforces it.
		Vector3d color = Vector3d::Zero();
		std::string referencedFrameOfReferenceUID;
		/// ROI Generation Algorithm: 0 not given or unknown, 1 AUTOMATIC, 2 SEMIAUTOMATIC, 3 MANUAL.
		std::int32_t generationAlgorithm = 0;
		/// The ROI Number the structure was read with, written back so that plans and doses that
		/// refer to it still match; none for structures made here (the writer numbers those).
		std::optional<std::int32_t> roiNumber;
		/// RT ROI Interpreted Type (EXTERNAL, ORGAN, ISOCENTER, ...) as read; empty when not given.
		std::string interpretedType;
		/// ROI Observation Label as read; empty when not given.
		std::string observationLabel;
	};
}
