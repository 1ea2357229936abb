/*
 * Supplies the GLSL vertex shader source and serves it through a resource repository named
 * "TessaronGL" that holds a single name. The static g_repository adds itself to Resource in its
 * constructor and removes itself in its destructor. The resource is therefore found for as long as
 * this library's statics live. query copies the text into a ByteBuffer.
 */
#include <Host/GL/Resources.h>

#include <Host/Core/Resource.h>

#include <cstring>
#include <string>

namespace Tessaron
{
	namespace GL
	{
		char const* fixedFunctionPipelineVertexShader()
		{
			// A string literal, so the pointer stays valid for the program's lifetime.
			return R"(#version 330 core
// Stands in for the fixed-function vertex stage: transforms the position and hands the
// per-vertex data on unchanged.
layout(location = 0) in vec3 in_position;
layout(location = 1) in vec2 in_texCoord;
layout(location = 2) in float in_value;

uniform mat4 modelViewProjection;
uniform vec4 defaultColor;

out vec2 texCoord;
out vec4 color;
out float value;

void main()
{
	texCoord = in_texCoord;
	color = defaultColor;
	value = in_value;
	gl_Position = modelViewProjection * vec4(in_position, 1.0);
}
)";
		}

		namespace
		{
			class Repository final : public Resource::Repository
			{
			public:
				Repository() { Resource::addRepository(this); }
				~Repository() override { Resource::removeRepository(this); }

				std::string name() const override { return "TessaronGL"; }

				// Only the exact name matches, with no prefix or case folding.
				bool contains(std::string_view const& name) const override { return name == "FixedFunctionPipeline.vert"; }

				std::optional<ByteBuffer> query(std::string_view const& name) const override
				{
					if (!contains(name))
						return std::nullopt;
					char const* text = fixedFunctionPipelineVertexShader();
					// strlen leaves out the terminating zero, so the buffer holds just the source
					// text.
					return ByteBuffer(text, std::strlen(text));
				}
			};

			// Built during static initialization of the library, which registers the repository
			// before any code asks for it.
			Repository const g_repository;
		}
	}
}
