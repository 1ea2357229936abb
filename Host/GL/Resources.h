#pragma once

namespace Tessaron
{
	namespace GL
	{
		/// The source of "TessaronGL/FixedFunctionPipeline.vert", which the resource repository
		/// "TessaronGL" serves from the moment this library is loaded until it is unloaded.
		/// GLSL 3.30 core. Inputs: attribute 0 `vec3` position, 1 `vec2` texture coordinate,
		/// 2 `float` value. Uniforms: `mat4 modelViewProjection`, `vec4 defaultColor`. Outputs to the
		/// fragment stage: `vec2 texCoord`, `vec4 color`, `float value`.
		char const* fixedFunctionPipelineVertexShader();
	}
}
