/* Stand-in for the GPIO library's software tone interface. */
#ifndef TARVEL_SOFTTONE_H_
#define TARVEL_SOFTTONE_H_

#ifdef __cplusplus
extern "C" {
#endif

int softToneCreate(int pin);

#ifdef __cplusplus
}
#endif

#endif
