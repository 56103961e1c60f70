# Ogg Vorbis files made by the standard encoder, for the packer and the decoder tests: one signal
# per rate and channel count (a tone of its own on every channel, so that coupling has work),
# encoded at each quality into q<quality>/r<rate>_c<channels>.ogg.
# Called as: cmake -DMEDIAGEN=... -DOGGENC=... -DDIR=... -P EncoderMedia.cmake
set(rates 8000 11025 16000 22050 32000 44100 48000)
set(qualities -1 2 6 10)
file(REMOVE_RECURSE ${DIR})
file(MAKE_DIRECTORY ${DIR}/signals)
foreach(rate ${rates})
  foreach(channels RANGE 1 6)
    execute_process(
      COMMAND ${MEDIAGEN} ${DIR}/signals/r${rate}_c${channels}.wav --rate ${rate} --channels ${channels}
              --signal tones:330 --seconds 1.5 --amplitude 0.3
      RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "mediagen failed for ${rate} Hz, ${channels} channels")
    endif()
  endforeach()
endforeach()
file(GLOB signals ${DIR}/signals/*.wav)
foreach(quality ${qualities})
  file(MAKE_DIRECTORY ${DIR}/q${quality})
  file(COPY ${signals} DESTINATION ${DIR}/q${quality})
  file(GLOB inputs ${DIR}/q${quality}/*.wav)
  execute_process(COMMAND ${OGGENC} --quiet --quality=${quality} ${inputs} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "oggenc failed at quality ${quality}")
  endif()
  file(REMOVE ${inputs})
endforeach()
file(REMOVE_RECURSE ${DIR}/signals)
file(TOUCH ${DIR}/made)
